// The connector catalog: the entry type and its JSON form, the seven built-in entries, the
// client capability set, the native driver table, the normalisation and validation of
// entries, the migration of an older Blender entry and the merge of built-ins with registry
// entries. Eligibility on this machine is connector_eligibility.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::connectors {

struct CanvasConnectorManifest {
  int64_t SchemaVersion = 0;
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string ConnectorType;
  std::string Transport;
  std::string Driver;
  std::string RuntimeVersion;
  std::string Version;
  std::string Upstream;
  std::string License;
  bool Enabled = false;
  bool Official = false;
  std::string Source;
  std::string IconURL;
  std::string Homepage;
  std::string DocumentationURL;
  std::string MinClientVersion;
  std::vector<std::string> SupportedOS;
  std::vector<std::string> SupportedArch;
  std::optional<std::map<std::string, std::string>> MinimumOSVersions;
  std::vector<std::string> RequiredCapabilities;
  std::string Command;
  std::vector<std::string> Args;
  std::optional<std::map<std::string, std::string>> Environment;
  std::string WorkingDirectory;
  std::string DefaultHost;
  int64_t DefaultPort = 0;
  std::string DefaultURL;
  std::string AuthType;
  bool RequiresHostApp = false;
  std::string HostApp;
  bool RequiresHostPlugin = false;
  std::string InstallStrategy;
  std::string InstanceMode;
  std::vector<std::string> InstallCommand;
  std::string FeatureFlag;
  int64_t RolloutPercentage = 0;
  int64_t SortOrder = 0;
  // Why eligibility turned the entry off; never written to JSON.
  std::string CompatibilityReason;

  bool operator==(const CanvasConnectorManifest&) const = default;
};

// The registry's JSON form, keys in field order, "omitempty" keys left out when empty.
ordered_json canvasConnectorManifestToJSON(const CanvasConnectorManifest& m);
// Decodes one entry; unknown keys are ignored, a value of the wrong type fails.
Result<CanvasConnectorManifest> canvasConnectorManifestFromJSON(const json& j);
// Decodes a list of entries.
Result<std::vector<CanvasConnectorManifest>> canvasConnectorCatalogFromJSON(const json& j);
ordered_json canvasConnectorCatalogToJSON(const std::vector<CanvasConnectorManifest>& entries);

// The seven built-in entries in their fixed order.
std::vector<CanvasConnectorManifest> builtinCanvasConnectorCatalog();
// What this program implements; eligibility refuses an entry that requires anything else.
const std::vector<std::string>& canvasConnectorClientCapabilities();
// The driver of each native connector id ("ssh", "tts", "remotion", "compute",
// "cloudmodels"); empty for any other id.
std::string canvasConnectorNativeDriver(std::string_view connectorID);

// A deep copy (entries are values, so a copy never aliases another's lists or maps).
std::vector<CanvasConnectorManifest> cloneCanvasConnectorCatalog(
    const std::vector<CanvasConnectorManifest>& entries);
// The built-ins changed by the registry's entries of the same id (display and rollout fields
// only), then the registry's own entries, sorted by sortOrder then id. Never fails, does not
// normalise.
std::vector<CanvasConnectorManifest> mergeCanvasConnectorBuiltins(
    const std::vector<CanvasConnectorManifest>& registry);
// Normalises every entry (the first failure is returned), refuses duplicates and more than
// 500 entries, and sorts by sortOrder then id.
Result<std::vector<CanvasConnectorManifest>> normalizeCanvasConnectorCatalog(
    const std::vector<CanvasConnectorManifest>& entries);
Result<CanvasConnectorManifest> normalizeCanvasConnectorManifest(CanvasConnectorManifest entry);
// Rewrites an older Blender launch through uvx to the pinned form; never fails.
CanvasConnectorManifest migrateCanvasConnectorManifest(CanvasConnectorManifest entry);

// True when the text parses as an absolute http or https URL (scheme in any case) whose
// authority names a host.
bool isHTTPURLWithHost(std::string_view url);
// The check of MCP server URLs: the trimmed text when it is an http(s) URL with a host, else
// "MCP Server URL 必须是有效的 http 或 https 地址".
Result<std::string> validCanvasConnectorURL(std::string_view text);

// True when an item of the list, trimmed, equals the text ignoring case.
bool stringSliceContainsFold(const std::vector<std::string>& list, std::string_view text);

}  // namespace quarnel::connectors
