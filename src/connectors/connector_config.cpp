/*
 * Turns the JSON of a connector configuration request into a typed record, checks parts of it,
 * loads SSH key files and writes an SSH test result back to JSON. Text, number, flag, list and map
 * keys go through small readers that keep the record's default when a key is absent or null and
 * fail on a wrong type; the speech settings have their own decoder.
 * canvasConnectorManager::Configure then uses the name, field and key-file helpers on the decoded
 * record. Nothing is kept between calls.
 */
#include "connectors/connector_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include <fmt/format.h>

#include "base/strings.h"
#include "canvas_tools/imported_payload.h"

namespace quarnel::connectors {

namespace {

constexpr int64_t kPrivateKeyMaxBytes = int64_t{1} << 20;

Error typeError(std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {}", want, key));
}

// An absent key and a null both succeed and leave out untouched, so the caller's default stands
// for "not sent".
Status readString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(typeError(key, "string"));
  out = it->get<std::string>();
  return Ok();
}

Status readBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(typeError(key, "bool"));
  out = it->get<bool>();
  return Ok();
}

// Only JSON integers pass: 22 is read, while 22.0 and "22" fail instead of being rounded or
// converted.
Status configReadInt(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail(typeError(key, "int"));
  out = it->get<int64_t>();
  return Ok();
}

// The optional separates three inputs: null leaves it unset, [] sets an empty list and ["/srv"] a
// list of one. Configure needs this to tell keeping the stored scopes from clearing them.
Status readList(const json& j, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(typeError(key, "[]string"));
  // Filled aside and moved out only at the end, so a bad item cannot leave a half-read list in the
  // record.
  std::vector<std::string> list;
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(typeError(key, "[]string"));
    list.push_back(v.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

Status readMap(const json& j, const char* key, std::optional<std::map<std::string, std::string>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(typeError(key, "map[string]string"));
  std::map<std::string, std::string> m;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_string()) return Fail(typeError(key, "map[string]string"));
    m[e.key()] = e.value().get<std::string>();
  }
  out = std::move(m);
  return Ok();
}

}  // namespace

Result<CanvasConnectorConfigRequest> canvasConnectorConfigRequestFromJSON(const json& j) {
  CanvasConnectorConfigRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("json: cannot unmarshal a non-object into the connector configuration");
  // The braces build the whole list first, so every reader here runs, in the order written, before
  // the loop looks at a result. The error returned is the first in this order, not in that of the
  // JSON text, and the partly filled record is dropped.
  for (auto st : {readString(j, "id", r.ID), readString(j, "instanceId", r.InstanceID),
                  readString(j, "connectorId", r.ConnectorID), readString(j, "alias", r.Alias),
                  readString(j, "displayName", r.DisplayName), readString(j, "machineDescription", r.MachineDescription),
                  readBool(j, "machineDescriptionProvided", r.MachineDescriptionProvided),
                  readBool(j, "autoStart", r.AutoStart), readBool(j, "autoStartProvided", r.AutoStartProvided),
                  readString(j, "host", r.Host), configReadInt(j, "port", r.Port), readString(j, "serverUrl", r.ServerURL),
                  readString(j, "accessToken", r.AccessToken), readString(j, "connectionName", r.ConnectionName),
                  readString(j, "username", r.Username), readString(j, "authMode", r.AuthMode),
                  readString(j, "password", r.Password), readString(j, "privateKey", r.PrivateKey),
                  readString(j, "privateKeyPath", r.PrivateKeyPath),
                  readString(j, "privateKeyPassphrase", r.PrivateKeyPassphrase),
                  readString(j, "accessLevel", r.AccessLevel), readList(j, "allowedPaths", r.AllowedPaths),
                  readMap(j, "allowedPathDescriptions", r.AllowedPathDescriptions),
                  readList(j, "allowedApps", r.AllowedApps), readList(j, "allowedServices", r.AllowedServices),
                  readBool(j, "sshScopesProvided", r.SSHScopesProvided),
                  readBool(j, "clearCredential", r.ClearCredential), readString(j, "aiContext", r.AIContext),
                  readBool(j, "aiContextProvided", r.AIContextProvided),
                  readBool(j, "ttsSettingsProvided", r.TTSSettingsProvided)}) {
    if (!st) return Fail(st.error());
  }
  if (auto it = j.find("ttsSettings"); it != j.end() && !it->is_null()) {
    auto settings = canvasTTSSettingsFromJSON(*it);
    if (!settings) return Fail(settings.error());
    r.TTSSettings = std::move(*settings);
  }
  return r;
}

Status validateCanvasMachineIdentity(std::string_view name, std::string_view description) {
  // Counts characters, not bytes: a name of 64 Chinese characters passes although it takes 192
  // bytes in UTF-8.
  if (CountRunes(TrimSpace(name)) > 64) return Fail("机器名不能超过 64 个字符");
  if (CountRunes(TrimSpace(description)) > 160) return Fail("机器说明不能超过 160 个字符");
  return Ok();
}

bool canvasConnectorConfigHasConnectionFields(const CanvasConnectorConfigRequest& r) {
  for (const std::string* text : {&r.Host, &r.ServerURL, &r.AccessToken, &r.Username, &r.AuthMode, &r.PrivateKey,
                                  &r.PrivateKeyPath, &r.AccessLevel}) {
    if (!TrimSpace(*text).empty()) return true;
  }
  // Passwords and passphrases are not trimmed, since spaces can be part of them. A list that was
  // sent counts even when empty, because it can ask for stored scopes to be cleared.
  return r.Port != 0 || !r.Password.empty() || !r.PrivateKeyPassphrase.empty() || r.AllowedPaths.has_value() ||
         r.AllowedPathDescriptions.has_value() || r.AllowedApps.has_value() || r.AllowedServices.has_value() ||
         r.SSHScopesProvided || r.ClearCredential;
}

Result<std::string> readCanvasSSHPrivateKeyFile(std::string_view rawPath) {
  const std::string p = path::Clean(TrimSpace(rawPath));
  auto failed = [](Error cause) { return Fail(Error::Wrap("读取 SSH 私钥文件失败: ", std::move(cause))); };
  // Not blocking, so that a FIFO or a device never holds the configuration up.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failed(Error::System("open", p, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return failed(Error::System("stat", p, err));
  }
  // Checked on the open descriptor rather than the path, so the file tested is the one read even
  // if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed(Error(fmt::format("read {}: not a regular file", p)));
  }
  auto data = canvas_tools::readDescriptorWithinLimit(fd, p, kPrivateKeyMaxBytes);
  ::close(fd);
  if (!data) return failed(data.error());
  // An empty optional in a successful result means the file is over the limit, which gets its own
  // message without the read-failure prefix.
  if (!data->has_value()) return Fail("SSH 私钥文件超过 1 MiB");
  return std::move(**data);
}

// Fingerprint, serverVersion, error and a check's detail are left out when empty; the other keys
// are written even when empty or zero, and checks is [] when there are none.
ordered_json canvasSSHConnectionTestResultToJSON(const CanvasSSHConnectionTestResult& r) {
  ordered_json j = ordered_json::object();
  j["success"] = r.Success;
  j["trustRequired"] = r.TrustRequired;
  if (!r.Fingerprint.empty()) j["fingerprint"] = r.Fingerprint;
  j["host"] = r.Host;
  j["port"] = r.Port;
  j["username"] = r.Username;
  j["latencyMs"] = r.LatencyMS;
  if (!r.ServerVersion.empty()) j["serverVersion"] = r.ServerVersion;
  j["message"] = r.Message;
  if (!r.Error.empty()) j["error"] = r.Error;
  ordered_json checks = ordered_json::array();
  for (const auto& c : r.Checks) {
    ordered_json cj = ordered_json::object();
    cj["name"] = c.Name;
    cj["success"] = c.Success;
    if (!c.Detail.empty()) cj["detail"] = c.Detail;
    checks.push_back(std::move(cj));
  }
  j["checks"] = std::move(checks);
  return j;
}

}  // namespace quarnel::connectors
