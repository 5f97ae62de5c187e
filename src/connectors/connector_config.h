// The input record of connector configuration and SSH instance creation, the result of an
// SSH connection test, and the small checks configuration shares with other families.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connectors/tts/tts_settings.h"

namespace quarnel::connectors {

// One configuration request. Lists and maps are optional: absent or null means not sent,
// an empty one is sent.
struct CanvasConnectorConfigRequest {
  std::string ID;
  std::string InstanceID;
  std::string ConnectorID;
  std::string Alias;
  std::string DisplayName;
  std::string MachineDescription;
  bool MachineDescriptionProvided = false;
  bool AutoStart = false;
  bool AutoStartProvided = false;
  std::string Host;
  int64_t Port = 0;
  std::string ServerURL;
  std::string AccessToken;
  std::string ConnectionName;
  std::string Username;
  std::string AuthMode;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPath;
  std::string PrivateKeyPassphrase;
  std::string AccessLevel;
  std::optional<std::vector<std::string>> AllowedPaths;
  std::optional<std::map<std::string, std::string>> AllowedPathDescriptions;
  std::optional<std::vector<std::string>> AllowedApps;
  std::optional<std::vector<std::string>> AllowedServices;
  bool SSHScopesProvided = false;
  bool ClearCredential = false;
  std::string AIContext;
  bool AIContextProvided = false;
  std::optional<CanvasTTSSettings> TTSSettings;
  bool TTSSettingsProvided = false;

  // The AI context counts as sent when provided or not empty; the speech settings when
  // provided or present.
  bool aiContextSent() const { return AIContextProvided || !AIContext.empty(); }
  bool ttsSettingsSent() const { return TTSSettingsProvided || TTSSettings.has_value(); }
};

// Decodes the request from its JSON keys (camelCase); unknown keys are ignored, a value of
// the wrong type fails.
Result<CanvasConnectorConfigRequest> canvasConnectorConfigRequestFromJSON(const json& j);

// Machine name at most 64 characters, description at most 160, both trimmed; the name first.
Status validateCanvasMachineIdentity(std::string_view name, std::string_view description);

// Whether the request touches connection fields (addresses, credentials, scopes).
bool canvasConnectorConfigHasConnectionFields(const CanvasConnectorConfigRequest& request);

// The private-key file of an SSH configuration: a regular file, opened without blocking, at
// most 1 MiB. Errors: "读取 SSH 私钥文件失败: %w" and "SSH 私钥文件超过 1 MiB".
Result<std::string> readCanvasSSHPrivateKeyFile(std::string_view path);

struct CanvasSSHConnectionTestCheck {
  std::string Name;
  bool Success = false;
  std::string Detail;
};

struct CanvasSSHConnectionTestResult {
  bool Success = false;
  bool TrustRequired = false;
  std::string Fingerprint;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  int64_t LatencyMS = 0;
  std::string ServerVersion;
  std::string Message;
  std::string Error;
  std::vector<CanvasSSHConnectionTestCheck> Checks;
};

ordered_json canvasSSHConnectionTestResultToJSON(const CanvasSSHConnectionTestResult& r);

}  // namespace quarnel::connectors
