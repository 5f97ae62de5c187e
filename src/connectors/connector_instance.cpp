/*
 * Converts connector instance records and cached tool manifests to and from JSON, and normalises
 * and checks values that go into them. The writers leave out many unset members, and the readers
 * keep the default for an absent or null one, so a record survives the round trip. Each reader
 * fills a local record and turns an exception from a wrong type into a returned error, so a caller
 * never gets a half-read record.
 */
#include "connectors/connector_instance.h"

#include "base/json_fields.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

// Reads one member, with the expected type taken from the field it fills. Scalar types are checked
// first to give a message that names the key; lists and maps go straight to the JSON library's
// conversion, whose exception the decoders catch as well.
template <class T>
void instanceReadKey(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type bool", it->type_name(), key));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // Accepts signed and unsigned integers but no floating-point number, so 8080 passes and 8080.0
    // is refused.
    if (!it->is_number_integer()) throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type int64", it->type_name(), key));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // The JSON library's parser stores a non-negative integer as unsigned, so 0 and 3 pass while
    // -1 is refused.
    if (!it->is_number_unsigned()) throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type uint64", it->type_name(), key));
  }
  out = it->get<T>();
}

// Without this test a null would be written as a member.
void putValue(ordered_json& j, const char* key, const json& v) {
  if (!v.is_null()) j[key] = v;
}

std::string lower(std::string_view s) { return ToLower(TrimSpace(s)); }

}  // namespace

ordered_json canvasConnectorInstanceToJSON(const canvasConnectorPersistedInstance& r) {
  ordered_json j = ordered_json::object();
  PutIfSet(j, "instanceId", r.InstanceID);
  PutIfSet(j, "connectorId", r.ConnectorID);
  PutIfSet(j, "alias", r.Alias);
  PutIfSet(j, "displayName", r.DisplayName);
  PutIfSet(j, "machineDescription", r.MachineDescription);
  // These two are written even when false; the zero and false tests further down drop members that
  // the reader would default to the same value.
  j["enabled"] = r.Enabled;
  j["autoStart"] = r.AutoStart;
  PutIfSet(j, "host", r.Host);
  if (r.Port != 0) j["port"] = r.Port;
  PutIfSet(j, "serverUrl", r.ServerURL);
  PutIfSet(j, "connectionName", r.ConnectionName);
  PutIfSet(j, "username", r.Username);
  PutIfSet(j, "authMode", r.AuthMode);
  PutIfSet(j, "accessLevel", r.AccessLevel);
  PutIfSet(j, "allowedPaths", r.AllowedPaths);
  if (!r.AllowedPathDescriptions.empty()) j["allowedPathDescriptions"] = r.AllowedPathDescriptions;
  PutIfSet(j, "allowedApps", r.AllowedApps);
  PutIfSet(j, "allowedServices", r.AllowedServices);
  PutIfSet(j, "trustedFingerprint", r.TrustedFingerprint);
  if (r.CredentialConfigured) j["credentialConfigured"] = true;
  PutIfSet(j, "connectedAt", r.ConnectedAt);
  if (r.InstallCompleted) j["installCompleted"] = true;
  PutIfSet(j, "runtimeDevice", r.RuntimeDevice);
  if (r.DiskUsageBytes != 0) j["diskUsageBytes"] = r.DiskUsageBytes;
  PutIfSet(j, "logs", r.Logs);
  PutIfSet(j, "aiContext", r.AIContext);
  if (r.ContextRevision != 0) j["contextRevision"] = r.ContextRevision;
  PutIfSet(j, "contextReceipt", r.ContextReceipt);
  PutIfSet(j, "contextUpdatedAt", r.ContextUpdatedAt);
  putValue(j, "ttsSettings", r.TTSSettings);
  putValue(j, "computeConfig", r.ComputeConfig);
  putValue(j, "cloudConfig", r.CloudConfig);
  return j;
}

Result<canvasConnectorPersistedInstance> canvasConnectorInstanceFromJSON(const json& j) {
  canvasConnectorPersistedInstance r;
  // A null document counts as an empty record rather than an error.
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a connector instance", j.type_name()));
  try {
    instanceReadKey(j, "instanceId", r.InstanceID);
    instanceReadKey(j, "connectorId", r.ConnectorID);
    instanceReadKey(j, "alias", r.Alias);
    instanceReadKey(j, "displayName", r.DisplayName);
    instanceReadKey(j, "machineDescription", r.MachineDescription);
    instanceReadKey(j, "enabled", r.Enabled);
    instanceReadKey(j, "autoStart", r.AutoStart);
    instanceReadKey(j, "host", r.Host);
    instanceReadKey(j, "port", r.Port);
    instanceReadKey(j, "serverUrl", r.ServerURL);
    instanceReadKey(j, "connectionName", r.ConnectionName);
    instanceReadKey(j, "username", r.Username);
    instanceReadKey(j, "authMode", r.AuthMode);
    instanceReadKey(j, "accessLevel", r.AccessLevel);
    instanceReadKey(j, "allowedPaths", r.AllowedPaths);
    instanceReadKey(j, "allowedPathDescriptions", r.AllowedPathDescriptions);
    instanceReadKey(j, "allowedApps", r.AllowedApps);
    instanceReadKey(j, "allowedServices", r.AllowedServices);
    instanceReadKey(j, "trustedFingerprint", r.TrustedFingerprint);
    instanceReadKey(j, "credentialConfigured", r.CredentialConfigured);
    instanceReadKey(j, "connectedAt", r.ConnectedAt);
    instanceReadKey(j, "installCompleted", r.InstallCompleted);
    instanceReadKey(j, "runtimeDevice", r.RuntimeDevice);
    instanceReadKey(j, "diskUsageBytes", r.DiskUsageBytes);
    instanceReadKey(j, "logs", r.Logs);
    instanceReadKey(j, "aiContext", r.AIContext);
    instanceReadKey(j, "contextRevision", r.ContextRevision);
    instanceReadKey(j, "contextReceipt", r.ContextReceipt);
    instanceReadKey(j, "contextUpdatedAt", r.ContextUpdatedAt);
    // Taken over without a type check, so whatever shape was stored comes back; a null and an
    // absent member both end as null.
    if (auto it = j.find("ttsSettings"); it != j.end()) r.TTSSettings = *it;
    if (auto it = j.find("computeConfig"); it != j.end()) r.ComputeConfig = *it;
    if (auto it = j.find("cloudConfig"); it != j.end()) r.CloudConfig = *it;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return r;
}

ordered_json canvasConnectorCachedManifestToJSON(const canvasConnectorCachedManifest& m) {
  ordered_json j = ordered_json::object();
  j["connectorId"] = m.ConnectorID;
  PutIfSet(j, "connectorVersion", m.ConnectorVersion);
  j["manifestVersion"] = m.ManifestVersion;
  ordered_json tools = ordered_json::array();
  // Each tool goes through its text form to become an ordered_json value.
  for (const auto& t : m.Tools) tools.push_back(ordered_json::parse(t.dump()));
  j["tools"] = std::move(tools);
  j["hash"] = m.Hash;
  j["updatedAt"] = m.UpdatedAt;
  return j;
}

Result<canvasConnectorCachedManifest> canvasConnectorCachedManifestFromJSON(const json& j) {
  canvasConnectorCachedManifest m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a tool manifest", j.type_name()));
  try {
    instanceReadKey(j, "connectorId", m.ConnectorID);
    instanceReadKey(j, "connectorVersion", m.ConnectorVersion);
    instanceReadKey(j, "manifestVersion", m.ManifestVersion);
    instanceReadKey(j, "hash", m.Hash);
    instanceReadKey(j, "updatedAt", m.UpdatedAt);
    if (auto it = j.find("tools"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("json: cannot unmarshal tools: not an array");
      for (const auto& t : *it) m.Tools.push_back(t);
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return m;
}

canvasConnectorPersistedInstance normalizeCanvasConnectorInstance(
    std::string_view instanceID, std::string_view connectorID, std::string_view alias,
    canvasConnectorPersistedInstance r) {
  // The record's own ids are cleaned first and then replaced by the arguments where those aren't
  // blank, so the prefix rules below see the final ids.
  r.InstanceID = lower(r.InstanceID);
  r.ConnectorID = lower(r.ConnectorID);
  r.Alias = lower(r.Alias);
  std::string id = lower(instanceID), cid = lower(connectorID), a = lower(alias);
  if (!id.empty()) r.InstanceID = id;
  if (!cid.empty()) r.ConnectorID = cid;
  if (r.Alias.empty()) {
    // This case looks at the arguments, not at the record: a call that names ssh for both gets the
    // alias default, ahead of the alias argument.
    if (id == "ssh" && cid == "ssh") {
      r.Alias = "default";
    } else if (!a.empty()) {
      r.Alias = a;
    } else if (r.ConnectorID == "ssh" && HasPrefix(r.InstanceID, "ssh-")) {
      // Cuts the four characters of the prefix: instance ssh-web1 gives the alias web1.
      r.Alias = r.InstanceID.substr(4);
    } else if (r.ConnectorID == "compute" && HasPrefix(r.InstanceID, "compute-")) {
      // The same with eight characters: compute-gpu2 gives gpu2.
      r.Alias = r.InstanceID.substr(8);
    } else {
      r.Alias = r.InstanceID;
    }
  }
  // Runs after the alias is settled, because the alias is the fallback here.
  if (r.DisplayName.empty()) r.DisplayName = r.ConnectionName.empty() ? r.Alias : r.ConnectionName;
  if (!r.AIContext.empty() && r.ContextRevision == 0) r.ContextRevision = 1;
  return r;
}

// Checks a trimmed copy and returns no text: " web_1 " passes although the caller's string still
// has its blanks. Upper case is refused, not folded, so Web fails.
Status validateCanvasConnectorAlias(std::string_view alias) {
  std::string a = TrimSpace(alias);
  if (a.empty()) return Fail("Connector alias 不能为空");
  for (char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return Fail("Connector alias 只能包含小写字母、数字、下划线和短横线");
  }
  return Ok();
}

Result<std::string> normalizeCanvasConnectorAIContext(std::string_view text) {
  // The limit counts bytes, not characters: 5461 three-byte Chinese characters still fit, while
  // 5462 take 16386 bytes and are refused.
  if (text.size() > kMaxConnectorAIContextBytes) {
    return Fail(fmt::format("给 AI 的话不能超过 {} KiB", kMaxConnectorAIContextBytes / 1024));
  }
  return std::string(text);
}

}  // namespace quarnel::connectors
