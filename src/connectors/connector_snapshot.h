// The connector snapshot: the one picture of all connector instances that the interface,
// the agents' work context, the agent endpoint and the change event show. Built by
// canvasConnectorManager::Snapshot; every list and map in it is a copy, so it can be handed
// to other tasks and encoded after the manager's lock is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "connectors/connector_approval.h"
#include "connectors/connector_jobs.h"
#include "connectors/tts/tts_settings.h"

namespace quarnel::connectors {

// One tool of an instance as the interface and the agents see it.
struct CanvasConnectorTool {
  std::string Name;         // upstream name
  std::string PublicName;   // the public name for this instance
  std::string Description;  // left out when empty
};

struct CanvasConnectorCompatibility {
  bool Supported = false;
  std::string OS;
  std::string Arch;
  std::string MinimumOSVersion;
  std::string Reason;
};

// The state of one instance. Keys marked "always" in the encoder are written even when
// empty; every other key is left out when empty, zero or false.
struct CanvasConnector {
  std::string ID;
  std::string InstanceID;
  std::string ConnectorID;
  std::string Alias;
  std::string DisplayName;
  std::string MachineDescription;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Transport;
  std::string Driver;
  std::string RuntimeVersion;
  std::string ConnectorType;
  std::string AuthType;
  std::string InstallStrategy;
  std::string IconURL;
  std::string DocumentationURL;
  std::string Version;
  std::string Upstream;
  std::string License;
  bool Available = false;
  bool Enabled = false;
  std::string State;
  std::string Blocker;
  std::string StatusDetail;
  bool AutoStart = false;
  bool InstallCompleted = false;
  // Why Install cannot succeed on this machine ("runtime-recipe-missing": the speech runtime
  // has no recipe to install from); "" when it can.
  std::string InstallUnavailable;
  bool CredentialConfigured = false;
  std::string Host;
  int64_t Port = 0;
  std::string ServerURL;
  std::string ConnectionName;
  std::string Username;
  std::string AuthMode;
  std::string AccessLevel;
  std::vector<std::string> AllowedPaths;
  std::map<std::string, std::string> AllowedPathDescriptions;
  std::vector<std::string> AllowedApps;
  std::vector<std::string> AllowedServices;
  std::string TrustedFingerprint;
  int64_t ToolsCount = 0;
  std::vector<CanvasConnectorTool> Tools;
  std::vector<std::string> Logs;
  std::string ConnectedAt;
  std::string LastError;
  std::string LastErrorCode;
  std::string RuntimeUpdatedAt;
  uint64_t ManifestVersion = 0;
  std::string ManifestUpdatedAt;
  CanvasConnectorCompatibility Compatibility;
  bool RuntimeHealthy = false;
  std::string RuntimeDevice;
  int64_t DiskUsageBytes = 0;
  int64_t ActiveJobs = 0;
  std::vector<CanvasConnectorJob> Jobs;
  std::string AIContext;
  uint64_t ContextRevision = 0;
  std::string ContextReceipt;
  std::string ContextUpdatedAt;
  std::optional<CanvasTTSSettings> TTSSettings;  // speech connector only
  json ComputeConfig;                            // null: left out
  json CloudConfig;                              // null: left out

  // Not encoded: whether a live session is attached, and the SSH fingerprint awaiting the
  // user's trust (the trust dialog reads it from the operation's answer).
  bool Connected = false;
  std::string PendingFingerprint;

  // The public name of the upstream tool, or "".
  std::string publicNameOf(std::string_view upstream) const;
  bool hasPublicName(std::string_view publicName) const;
};

struct CanvasConnectorSnapshot {
  std::vector<CanvasConnector> Items;
  int64_t ConnectedCount = 0;
  int64_t ToolsCount = 0;
  std::string UpdatedAt;
  std::string RegistrySource;
  std::string RegistryError;
  // The failure's code where the page explains it: "NOT_CONFIGURED" (the cloud address is a
  // placeholder, a setting to make rather than an error).
  std::string RegistryErrorCode;
  uint64_t ToolManifestVersion = 0;                        // filled by the Canvas service
  std::vector<CanvasConnectorApproval> PendingApprovals;  // filled by the Canvas service

  // The item of the trimmed, lower-cased id, or null.
  const CanvasConnector* find(std::string_view instanceID) const;
};

ordered_json canvasConnectorToJSON(const CanvasConnector& item);
ordered_json canvasConnectorSnapshotToJSON(const CanvasConnectorSnapshot& snapshot);

// The order of the snapshot's items: the catalog ids by (sort order, id), then each further
// instance id, in byte order, inserted after the last item whose id is not greater (what a
// stable insertion sort gives; the catalog's own comparison is no strict weak ordering once
// further ids take part).
struct canvasConnectorSnapshotCatalogKey {
  std::string id;
  int64_t sortOrder = 0;
};
std::vector<std::string> canvasConnectorSnapshotOrder(std::vector<canvasConnectorSnapshotCatalogKey> catalog,
                                                      std::vector<std::string> further);

}  // namespace quarnel::connectors
