/*
 * Converts the stored compute configuration between JSON and typed records, and holds the checks
 * that compute operations share before they use a server or accept a workflow. Reading is
 * tolerant: absent or wrongly typed members fall back to defaults, and a deep copy is one encode
 * and decode through the same converters. The workflow checks build on each other, from raw bytes
 * to a decoded object to the rules for each node. Server lookups start from the manager's records,
 * and clients take their options from one process-wide settings object guarded by a mutex.
 */
#include "connectors/compute/compute_rules.h"

#include <mutex>

#include "base/json_exact.h"
#include "base/strings.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_results.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kComputeRulesComputeID = "compute";

// Returns a reference into v, or to a shared static null when v is not an object or lacks the key,
// so lookups need no check beforehand. The reference lasts only as long as v.
const json& computeRulesMember(const json& v, const char* key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::string stringMember(const json& v, const char* key) {
  const json& m = computeRulesMember(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// Function-local statics are built on first use, so the mutex and the settings do not depend on
// initialization order across source files. envStore() may be touched only while this mutex is
// held.
std::mutex& envMu() {
  static std::mutex mu;
  return mu;
}
canvasComputeEnvironment& envStore() {
  static canvasComputeEnvironment env;
  return env;
}

}  // namespace

canvasComputeEnvironment canvasComputeEnv() {
  std::lock_guard lock(envMu());
  // The copy is made under the lock, so a caller keeps one consistent set even if the settings are
  // replaced a moment later. Only the clock's pointer is copied, so the clock must outlive its
  // users.
  return envStore();
}

void setCanvasComputeEnvironmentForTest(canvasComputeEnvironment env) {
  std::lock_guard lock(envMu());
  envStore() = std::move(env);
}

// ---- configuration ----

ordered_json canvasComputeTemplateToJSON(const CanvasComputeTemplate& t) {
  ordered_json out = ordered_json::object();
  out["id"] = t.ID;
  out["name"] = t.Name;
  if (!t.Description.empty()) out["description"] = t.Description;
  out["enabled"] = t.Enabled;
  out["workflow"] = t.Workflow;
  if (!t.UpdatedAt.empty()) out["updatedAt"] = t.UpdatedAt;
  return out;
}

CanvasComputeTemplate canvasComputeTemplateFromJSON(const json& v) {
  CanvasComputeTemplate t;
  t.ID = stringMember(v, "id");
  t.Name = stringMember(v, "name");
  t.Description = stringMember(v, "description");
  // A missing or non-boolean "enabled" keeps the default false, so a damaged record reads as
  // disabled.
  if (const json& e = computeRulesMember(v, "enabled"); e.is_boolean()) t.Enabled = e.get<bool>();
  t.Workflow = computeRulesMember(v, "workflow");
  t.UpdatedAt = stringMember(v, "updatedAt");
  return t;
}

ordered_json canvasComputeInstanceConfigToJSON(const CanvasComputeInstanceConfig& c) {
  ordered_json out = ordered_json::object();
  out["discovery"] = canvasComputeDiscoveryToJSON(c.Discovery);
  if (!c.Bindings.empty()) {
    ordered_json bindings = ordered_json::object();
    for (const auto& [id, t] : c.Bindings) bindings[id] = canvasComputeTemplateToJSON(t);
    out["bindings"] = std::move(bindings);
  }
  return out;
}

std::optional<CanvasComputeInstanceConfig> canvasComputeInstanceConfigFromJSON(const json& v) {
  if (v.is_null()) return std::nullopt;
  CanvasComputeInstanceConfig c;
  c.Discovery = canvasComputeDiscoveryFromJSON(computeRulesMember(v, "discovery"));
  if (const json& b = computeRulesMember(v, "bindings"); b.is_object()) {
    // The member name becomes the map key; the template's own "id" is read separately and not
    // compared with it.
    for (auto it = b.begin(); it != b.end(); ++it) c.Bindings[it.key()] = canvasComputeTemplateFromJSON(it.value());
  }
  return c;
}

std::optional<CanvasComputeInstanceConfig> cloneCanvasComputeConfig(const std::optional<CanvasComputeInstanceConfig>& c) {
  if (!c) return std::nullopt;
  auto text = TryEncodeJSON(canvasComputeInstanceConfigToJSON(*c), -1);
  // A failed encode or decode gives an empty configuration, not nullopt, because nullopt means
  // that none exists.
  if (!text) return CanvasComputeInstanceConfig{};
  auto decoded = ParseJSONExact(*text);
  if (!decoded) return CanvasComputeInstanceConfig{};
  return canvasComputeInstanceConfigFromJSON(*decoded).value_or(CanvasComputeInstanceConfig{});
}

json cloneCanvasComputeConfig(const json& stored) {
  // Going through the typed form also normalizes the value: members unknown to the structs are
  // dropped, and a stored 5 comes back as an object without bindings.
  auto config = cloneCanvasComputeConfig(canvasComputeInstanceConfigFromJSON(stored));
  if (!config) return json();
  auto decoded = ParseJSONExact(EncodeJSON(canvasComputeInstanceConfigToJSON(*config), -1));
  return decoded ? *decoded : json();
}

// ---- texts and values ----

bool computeRemoteSegment(std::string_view text) {
  if (text.empty() || text.size() > 256 || text == "." || text == "..") return false;
  for (char c : text) {
    switch (c) {
      case '/':
      case '\\':
      case '?':
      case '#':
      case '\r':
      case '\n':
      case '\0':
      // A percent sign could smuggle in an escape: "a%2Fb" holds no slash here but would decode to
      // two segments.
      case '%':
        return false;
      default:
        break;
    }
  }
  return true;
}

json computeRedactValue(const json& value, std::string_view token) {
  auto text = TryEncodeJSON(value, -1);
  if (!text) return json();
  std::vector<std::string> credentials;
  // A blank token is left out of the list, since there is nothing to mask; any other is passed
  // untrimmed.
  if (!TrimSpace(token).empty()) credentials.emplace_back(token);
  auto decoded = ParseJSONExact(cloudRedactJSONOrText(*text, credentials));
  return decoded ? *decoded : json();
}

// ---- workflows ----

Result<canvasComputeWorkflow> canvasComputeWorkflowObjectFromBytes(std::string_view bytes) {
  // Checked before the copy and the parse, so oversized input costs neither. Exactly 4194304 bytes
  // still pass.
  if (bytes.size() > kCanvasComputeMaxWorkflowBytes) return Fail("工作流不能超过 4 MiB");
  canvasComputeWorkflow out;
  out.bytes = std::string(bytes);
  auto decoded = ParseJSONExact(bytes);
  if (!decoded) return Fail(decoded.error());
  if (!decoded->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(decoded->type_name()) + " into a workflow object");
  }
  out.object = std::move(*decoded);
  return out;
}

Result<canvasComputeWorkflow> canvasComputeWorkflowObject(const json& value) {
  // Encoding compactly first means that the size limit counts no layout white space from the
  // source text.
  auto text = TryEncodeJSON(value, -1);
  if (!text) return Fail(text.error());
  return canvasComputeWorkflowObjectFromBytes(*text);
}

Status validateCanvasComputeWorkflow(const json& workflow) {
  auto obj = canvasComputeWorkflowObject(workflow);
  // Every decoding failure, the size limit included, ends in the same error code with the original
  // error as its cause. An empty object decodes well but has no nodes, so it fails without a
  // cause.
  if (!obj || obj->object.empty()) {
    std::optional<Error> cause;
    if (!obj) cause = obj.error();
    return Fail(newCanvasConnectorError("COMPUTE_WORKFLOW_INVALID", "请提供有效的 ComfyUI API 格式 JSON 工作流", kComputeRulesComputeID,
                                        false, cause));
  }
  const json& nodes = obj->object;
  // Must come before the node loop, which would otherwise complain about a node called "nodes"
  // instead of explaining the wrong export format.
  if (nodes.contains("nodes")) {
    return Fail(newCanvasConnectorError("COMPUTE_UI_WORKFLOW", "这是画布格式 JSON；请从 ComfyUI 导出 API 格式工作流",
                                        kComputeRulesComputeID, false));
  }
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    const std::string& id = it.key();
    if (TrimSpace(id).empty() || id.size() > 256) return Fail("工作流节点 ID 无效");
    const json& node = it.value();
    if (!node.is_object()) return Fail("节点 " + id + " 必须是对象");
    const json& classType = computeRulesMember(node, "class_type");
    if (!classType.is_string() || TrimSpace(classType.get<std::string>()).empty()) {
      return Fail("节点 " + id + " 缺少 class_type");
    }
    // An empty inputs object is enough: {"3":{"class_type":"KSampler","inputs":{}}} passes. Links
    // between nodes and the input values are not checked.
    if (!computeRulesMember(node, "inputs").is_object()) return Fail("节点 " + id + " 缺少 inputs 对象");
  }
  return Ok();
}

Status validateCanvasComputeTemplate(const CanvasComputeTemplate& t) { return validateCanvasComputeWorkflow(t.Workflow); }

// ---- servers ----

Result<canvasConnectorPersistedInstance> computeConnectedInstance(const canvasConnectorManager& manager,
                                                                  std::string_view serverID) {
  const std::string id = ToLower(TrimSpace(serverID));
  auto unavailable = [] {
    return Fail(newCanvasConnectorError("COMPUTE_SERVER_UNAVAILABLE", "请连接明确指定的 ComfyUI 服务器", kComputeRulesComputeID, true));
  };
  // All refusals share one error, so a caller cannot tell an unknown server from a disabled or
  // disconnected one.
  if (id.empty() || id == kComputeRulesComputeID) return unavailable();
  auto entry = manager.instanceEntry(id);
  if (!entry || entry->entry.ID != kComputeRulesComputeID || !entry->instance.Enabled) return unavailable();
  auto rt = manager.runtime(id);
  if (!rt || rt->State != state::kConnected) return unavailable();
  canvasConnectorPersistedInstance out = entry->instance;
  out.ComputeConfig = cloneCanvasComputeConfig(out.ComputeConfig);
  return out;
}

Result<std::shared_ptr<canvasComfyUIClient>> computeClientForInstance(canvasConnectorManager& manager,
                                                                      const CancelToken& cancel,
                                                                      std::string_view instanceID) {
  // Stays empty for the logical id, so that case falls into the same refusal as an unknown
  // instance.
  std::optional<canvasConnectorManager::InstanceEntry> entry;
  if (instanceID != kComputeRulesComputeID) entry = manager.instanceEntry(instanceID);
  if (!entry || entry->entry.ID != kComputeRulesComputeID || entry->instance.InstanceID == kComputeRulesComputeID) {
    return Fail(newCanvasConnectorError("CONNECTOR_NOT_FOUND", "默认算力服务器不存在", kComputeRulesComputeID, true));
  }
  // Neither Enabled nor the live state is consulted here; callers that need a connected server use
  // computeConnectedInstance.
  return newComfyUIClient(cancel, manager.secureCredentials(), entry->instance, canvasComputeEnv().clientOptions);
}

}  // namespace quarnel::connectors
