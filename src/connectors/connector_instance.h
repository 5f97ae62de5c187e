// The persisted records of the connector state file: one instance record per configured
// connector instance and the last known tool list of each instance, with the rules that
// normalise them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_tools.h"

namespace quarnel::connectors {

// The state file's schema; a smaller number makes the manager rewrite the file once.
inline constexpr int kConnectorStateSchemaVersion = 5;
// The instance log keeps this many lines.
inline constexpr size_t kConnectorLogLines = 120;
// The longest AI context ("给 AI 的话"), in bytes.
inline constexpr size_t kMaxConnectorAIContextBytes = 16384;
// The prefix of context receipts.
inline constexpr const char* kConnectorContextReceiptPrefix = "connector-context";

struct canvasConnectorPersistedInstance {
  std::string InstanceID;
  std::string ConnectorID;
  std::string Alias;
  std::string DisplayName;
  std::string MachineDescription;
  bool Enabled = false;
  bool AutoStart = false;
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
  bool CredentialConfigured = false;
  std::string ConnectedAt;
  bool InstallCompleted = false;
  std::string RuntimeDevice;
  int64_t DiskUsageBytes = 0;
  std::vector<std::string> Logs;
  std::string AIContext;
  uint64_t ContextRevision = 0;
  std::string ContextReceipt;
  std::string ContextUpdatedAt;
  // Records owned by the speech, compute and cloud families; kept as JSON (null: none) so
  // that loading and saving never drop what those families stored.
  json TTSSettings;
  json ComputeConfig;
  json CloudConfig;

  bool operator==(const canvasConnectorPersistedInstance&) const = default;
};

ordered_json canvasConnectorInstanceToJSON(const canvasConnectorPersistedInstance& r);
Result<canvasConnectorPersistedInstance> canvasConnectorInstanceFromJSON(const json& j);

struct canvasConnectorCachedManifest {
  std::string ConnectorID;
  std::string ConnectorVersion;
  uint64_t ManifestVersion = 0;
  CanvasConnectorToolList Tools;
  std::string Hash;
  std::string UpdatedAt;
};

ordered_json canvasConnectorCachedManifestToJSON(const canvasConnectorCachedManifest& m);
Result<canvasConnectorCachedManifest> canvasConnectorCachedManifestFromJSON(const json& j);

// A normalised copy: ids and alias trimmed and lower-cased, the given ids win when not
// empty, an empty alias derived from the ids, an empty display name from the connection
// name or the alias, and a revision of 1 for a context that has none.
canvasConnectorPersistedInstance normalizeCanvasConnectorInstance(
    std::string_view instanceID, std::string_view connectorID, std::string_view alias,
    canvasConnectorPersistedInstance record);

// The alias of a new instance: not blank, only a-z, 0-9, "_" and "-".
Status validateCanvasConnectorAlias(std::string_view alias);

// The AI context unchanged when it has at most 16384 bytes, else
// "给 AI 的话不能超过 16 KiB".
Result<std::string> normalizeCanvasConnectorAIContext(std::string_view text);

}  // namespace quarnel::connectors
