// Eligibility: whether this installation may use a catalog entry. An entry that is not
// eligible stays in the catalog with enabled false and a reason the snapshot shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_catalog.h"

namespace quarnel::connectors {

// The facts about this installation that eligibility and the registry query use.
struct canvasConnectorPlatformFacts {
  std::string clientVersion;  // the program's version
  std::string os;             // "linux" here
  std::string arch;           // "amd64" or "arm64"
  std::string osVersion;      // VERSION_ID of /etc/os-release, "0" when unreadable
  // The key of an entry's minimumOSVersions that holds for this system and the current value
  // it is compared with: "glibc" and the C library's version on Linux, the operating-system
  // name and osVersion elsewhere.
  std::string minimumKey;
  std::string minimumCurrent;
};

// This installation's facts, read once per process.
const canvasConnectorPlatformFacts& currentCanvasConnectorPlatform();
// VERSION_ID of /etc/os-release (quotes removed), "0" when unreadable; read once.
std::string canvasConnectorCurrentOSVersion();
// VERSION_ID from the text of an os-release file; "0" when absent.
std::string parseOSReleaseVersionID(std::string_view text);

// Whether the native connector can run on this operating system and processor: "tts" needs
// linux/amd64 (or macOS on arm64), "remotion" linux or macOS on arm64; every other id runs
// anywhere.
bool canvasConnectorNativePlatformSupported(std::string_view connectorID,
                                            const canvasConnectorPlatformFacts& facts);
// The first required capability, trimmed and lower-cased, that this program lacks, or "".
std::string firstUnsupportedCanvasConnectorCapability(const std::vector<std::string>& required);
// Whether the installation falls outside the entry's rollout share.
bool canvasConnectorOutsideRollout(std::string_view connectorsDir, const CanvasConnectorManifest& entry);
// The bucket (0..99) of the installation for the entry.
int canvasConnectorRolloutBucket(std::string_view connectorsDir, const CanvasConnectorManifest& entry);
// Compares dotted versions: -1, 0 or 1.
int compareCanvasConnectorVersion(std::string_view a, std::string_view b);

// A copy of the entries with enabled and CompatibilityReason set by the eligibility rules.
std::vector<CanvasConnectorManifest> applyCanvasConnectorEligibility(
    const std::vector<CanvasConnectorManifest>& entries, std::string_view connectorsDir,
    const canvasConnectorPlatformFacts& facts = currentCanvasConnectorPlatform());

}  // namespace quarnel::connectors
