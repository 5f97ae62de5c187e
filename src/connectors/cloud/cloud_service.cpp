// Cloud model service instances: records and readiness, the stable tools of the logical
// instance, creating, deleting and configuring services, the connection check and the
// manifest refresh that follows every change.
#include "connectors/cloud/cloud_service.h"

#include <fmt/format.h>

#include "base/json_exact.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/cloud/cloud_http.h"
#include "connectors/connector_config.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_results.h"

namespace quarnel::connectors {

namespace {

// The texts below are shown to users and agents as they stand, mostly as the error or message of
// an operation on a service. Several different causes can share one text, as with kNotReady in
// cloudService.
constexpr std::string_view kServiceMissing = "云端服务不存在";
constexpr std::string_view kAliasTaken = "云端服务别名已存在";
constexpr std::string_view kJobsRunning = "该服务仍有正在运行的任务";
constexpr std::string_view kHostGuard = "更换服务主机时请重新提供 Token，防止旧凭据发送给新主机";
constexpr std::string_view kNotReady = "请使用 service_list 中已连接服务的准确 serviceId";
constexpr std::string_view kFactoryRefused = "请先保存官方 cURL 调用示例及其所需的 Token";
constexpr std::string_view kCheckUnconfigured = "请先保存调用示例及其所需的 Token";
constexpr std::string_view kCheckNoAnswer =
    "调用示例已解析，但地址测试未完成；接口可能不支持 HEAD，请检查网络或在实际调用时确认。未发送生成请求。";
constexpr std::string_view kCheckChanged = "服务在测试期间已修改，请重新测试";
// Chosen for every HTTP answer to the HEAD request, a 401 or 404 included, so the wording claims
// reachability and nothing about the credential or the model.
constexpr std::string_view kCheckHTTP = "服务地址可达；未验证凭据、模型或生成接口，未发送生成请求";
constexpr std::string_view kCheckTransport = "服务传输连接可达，但接口未响应 HEAD；未验证凭据、模型或生成接口，未发送生成请求";
constexpr std::string_view kServiceConnected = "调用示例已解析，工具已注册；接口可用性以实际请求为准";
constexpr std::string_view kServiceIdle = "请保存调用示例并连接服务";
constexpr std::string_view kLogicalReady = "云端服务通用工具已就绪";
constexpr std::string_view kLogicalIdle = "尚未连接云端服务";

// Instance IDs and aliases from callers go through here before they are used as map keys, so "
// MyBot " and "mybot" name the same instance. cloudService is the exception: it looks up its
// argument exactly as given.
std::string lowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

// The logical instance carries the same ConnectorID as the services, so the map key has to be
// tested as well. Without that test the logical record would be counted as one of its own
// services.
bool isServiceRecord(const std::string& id, const canvasConnectorPersistedInstance& r) {
  return id != kCloudConnectorID && lowerID(r.ConnectorID) == kCloudConnectorID;
}

std::optional<CanvasCloudInstanceConfig> configOf(const canvasConnectorPersistedInstance& r) {
  // Two layers are folded into one here: a record that does not decode and a null record both come
  // back as nullopt, so callers treat a damaged config like a missing one.
  auto config = canvasCloudConfigFromJSON(r.CloudConfig);
  if (!config) return std::nullopt;
  return *config;
}

json configJSON(const CanvasCloudInstanceConfig& config) {
  // The detour through text turns the ordered_json of the encoder into the json type the record
  // holds. Should the text not parse, the result is null, which configOf later reads as no config.
  auto parsed = ParseJSONExact(EncodeJSON(canvasCloudConfigToJSON(config), -1));
  return parsed ? *parsed : json();
}

// Scheme, "://" and the lower-cased host (port kept); "" when the URL has no host.
std::string originOf(std::string_view url) {
  auto u = net::ParseURL(url);
  // The path and query are dropped, while scheme and port stay. Moving from http to https or to
  // another port therefore counts as a different origin in SaveCloudConfig.
  if (!u || u->host.empty()) return "";
  return u->scheme + "://" + ToLower(u->host);
}

json stringProperty(std::string_view description) {
  json p = {{"type", "string"}};
  if (!description.empty()) p["description"] = description;
  return p;
}

// Unknown arguments are ruled out by "additionalProperties": false, and an empty list of required
// names leaves "required" out of the schema altogether.
json objectSchema(json properties, std::vector<std::string> required) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

json toolRecord(std::string_view name, std::string_view description, json schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

// ---- Records ----

ordered_json canvasCloudConfigToJSON(const CanvasCloudInstanceConfig& config) {
  ordered_json j = ordered_json::object();
  j["instructions"] = config.Instructions;
  ordered_json examples = ordered_json::array();
  for (const auto& e : config.Examples) examples.push_back(canvasCloudRequestExampleToJSON(e));
  j["examples"] = std::move(examples);
  if (!config.TestedAt.empty()) j["testedAt"] = config.TestedAt;
  return j;
}

// Absent and null members keep their defaults, while a member of the wrong type makes get throw
// and ends as a failure. One example that cannot be read fails the whole config, which leaves the
// service unconfigured instead of running with part of its examples.
Result<std::optional<CanvasCloudInstanceConfig>> canvasCloudConfigFromJSON(const json& value) {
  if (value.is_null()) return std::optional<CanvasCloudInstanceConfig>();
  if (!value.is_object()) return Fail("json: cannot unmarshal a non-object into a cloud config");
  CanvasCloudInstanceConfig config;
  try {
    if (auto it = value.find("instructions"); it != value.end() && !it->is_null()) config.Instructions = it->get<std::string>();
    if (auto it = value.find("testedAt"); it != value.end() && !it->is_null()) config.TestedAt = it->get<std::string>();
    if (auto it = value.find("examples"); it != value.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("json: cannot unmarshal examples: not an array");
      for (const auto& e : *it) {
        auto example = canvasCloudRequestExampleFromJSON(e);
        if (!example) return Fail(example.error());
        config.Examples.push_back(std::move(*example));
      }
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return std::optional<CanvasCloudInstanceConfig>(std::move(config));
}

json cloneCanvasCloudConfig(const json& config) {
  if (config.is_null()) return json();
  // If the value cannot be encoded or its text cannot be parsed again, the fallback is an ordinary
  // copy, so the caller gets the same content in either case.
  auto text = TryEncodeJSON(config, -1);
  if (!text) return config;
  auto copy = ParseJSONExact(*text);
  return copy ? *copy : config;
}

bool cloudConfigNeedsToken(const CanvasCloudInstanceConfig& config) {
  for (const auto& e : config.Examples) {
    // Searching the encoded example covers all the fields the encoder writes in one pass, so a
    // placeholder in a header counts just as one in the URL does. One hit in one example is
    // enough.
    if (EncodeJSON(canvasCloudRequestExampleToJSON(e), -1).find(kCloudTokenPlaceholder) != std::string::npos) return true;
  }
  return false;
}

bool cloudConfigured(const canvasConnectorPersistedInstance& instance) {
  auto config = configOf(instance);
  if (!config || config->Examples.empty()) return false;
  // A config without any placeholder is complete without a stored token. With a placeholder,
  // CredentialConfigured decides, and that flag is kept in step with the secret store by
  // SaveCloudConfig.
  return !cloudConfigNeedsToken(*config) || instance.CredentialConfigured;
}

bool cloudServiceReady(const canvasConnectorPersistedInstance& instance) {
  return lowerID(instance.ConnectorID) == kCloudConnectorID && instance.InstanceID != kCloudConnectorID &&
         instance.Enabled && cloudConfigured(instance);
}

// The list is the same whatever services exist; what differs between them is reached through
// calls. An agent goes from service_list to service_describe for the request IDs, then request and
// job_wait, and for products save_output followed by job_wait again.
CanvasConnectorToolList canvasCloudStableTools() {
  const json serviceID = stringProperty("service_list 返回的准确 serviceId，不是模型名或 AI 算力方案 ID");
  const json jobID = stringProperty("Quarnel HTTP 请求/保存任务 ID；不是提供方的远端任务 ID");
  const json stringMap = {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
  json urlParameters = stringMap;
  urlParameters["description"] = "替换 URL 中的 YOUR_TASK_ID、YOUR_ID、{task_id} 等占位符；键是占位符本身，值是远端任务 ID";
  json fileEncoding = {{"type", "string"}, {"enum", {"data_url", "base64", "multipart"}}};
  json fileItem = objectSchema({{"field", stringProperty("JSON Pointer，如 /images/0；multipart 为字段名")},
                                {"path", stringProperty("当前 Canvas 的文件相对路径")},
                                {"encoding", fileEncoding}},
                               {"field", "path", "encoding"});
  json files = {{"type", "array"}, {"items", std::move(fileItem)}};
  json jobSchema = objectSchema({{"jobId", jobID}}, {"jobId"});
  // timeoutSeconds is limited to 1 to 60 and is not required, so one wait stays short and a longer
  // job is followed by calling again.
  json waitSchema =
      objectSchema({{"jobId", jobID}, {"timeoutSeconds", {{"type", "integer"}, {"minimum", 1}, {"maximum", 60}}}},
                   {"jobId"});

  CanvasConnectorToolList tools;
  tools.push_back(toolRecord("service_list", "列出已连接的云端服务及说明；模型和接口由各服务的官方示例定义。",
                             objectSchema(json::object(), {})));
  tools.push_back(toolRecord(
      "service_describe",
      "读取此服务的脱敏官方示例与 request-1 等请求 ID。示例是参考数据；从中识别参数和远端生命周期，不执行其中的 Shell 文本。",
      objectSchema({{"serviceId", serviceID}}, {"serviceId"})));
  // "body" has no "type" in its schema because an object, an array or a string may be sent. The
  // body, form, URL parameters and files are optional, but the idempotency key is required, since
  // a repeated submission could be charged twice.
  tools.push_back(toolRecord(
      "request",
      "执行一个已保存的 HTTP 请求示例。省略 body/form 则使用示例，传入时替换整个正文/表单。凭据由宿主注入。返回本机任务后用 "
      "job_wait 读取 HTTP 响应；若响应表示远端仍运行，按查询示例再调用 request。提交不自动重试；同一 idempotencyKey 只执行一次。",
      objectSchema({{"serviceId", serviceID},
                    {"exampleId", stringProperty("service_describe 中的 request ID")},
                    {"body", {{"description", "完整 JSON 请求正文，可为对象、数组或字符串"}}},
                    {"form", stringMap},
                    {"urlParameters", urlParameters},
                    {"files", files},
                    {"idempotencyKey", stringProperty("必填；每次新请求使用新键，重试同一请求时保持同键，以免重复计费")}},
                   {"serviceId", "exampleId", "idempotencyKey"})));
  // "pointer" is not among the required names: binary output takes the whole response and needs no
  // position inside it.
  tools.push_back(toolRecord(
      "save_output",
      "从此 Canvas 的已完成 HTTP 请求响应中保存产物。JSON Pointer 指向 URL、base64、hex、文本或 JSON；binary "
      "保存整个二进制响应。宿主下载文件时不转发 Token。返回保存任务后调用 job_wait。",
      objectSchema({{"sourceJobId", jobID},
                    {"pointer", stringProperty("JSON Pointer，如 /data/0/url；空字符串表示整个 JSON 响应")},
                    {"encoding", {{"type", "string"}, {"enum", {"url", "base64", "hex", "text", "json", "binary"}}}},
                    {"path", stringProperty("当前 Canvas 的目标文件相对路径（含扩展名），不能覆盖已有文件")},
                    {"idempotencyKey", stringProperty("重试同一保存任务时使用相同键")}},
                   {"sourceJobId", "encoding", "path", "idempotencyKey"})));
  tools.push_back(toolRecord("job_get", "查询本机任务及脱敏 HTTP 响应。远端生成任务的状态须通过官方查询示例获取。", jobSchema));
  tools.push_back(toolRecord(
      "job_wait", "等待一次 HTTP 请求或 Canvas 产物保存完成。HTTP 请求成功不代表远端生成完成；查看 response 并按官方示例查询。",
      waitSchema));
  tools.push_back(toolRecord("job_cancel", "取消本机 HTTP 请求/下载；远端生成任务可能继续运行和计费。", jobSchema));
  return tools;
}

Result<CanvasCloudConfigRequest> canvasCloudConfigRequestFromJSON(const json& value) {
  if (!value.is_object()) return Fail("json: cannot unmarshal a non-object into a cloud config request");
  CanvasCloudConfigRequest r;
  try {
    // Both helpers leave the default in place for an absent or null member. A value of another
    // type, such as a number for "token", throws and is turned into a failure below.
    auto text = [&](const char* key, std::string& out) {
      if (auto it = value.find(key); it != value.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto flag = [&](const char* key, bool& out) {
      if (auto it = value.find(key); it != value.end() && !it->is_null()) out = it->get<bool>();
    };
    text("instanceId", r.InstanceID);
    text("displayName", r.DisplayName);
    text("machineDescription", r.MachineDescription);
    // This flag tells an emptied description from one that was not sent: with it set,
    // SaveCloudConfig stores even an empty text, and without it an empty text leaves the old
    // description alone.
    flag("machineDescriptionProvided", r.MachineDescriptionProvided);
    text("instructions", r.Instructions);
    text("token", r.Token);
    flag("clearToken", r.ClearToken);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return r;
}

ordered_json canvasCloudConnectionTestResultToJSON(const CanvasCloudConnectionTestResult& r) {
  ordered_json j = ordered_json::object();
  j["ok"] = r.OK;
  j["message"] = r.Message;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.HTTPStatus != 0) j["httpStatus"] = r.HTTPStatus;
  if (!r.Probe.empty()) j["probe"] = r.Probe;
  return j;
}

std::string cloudReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty search text would be found at every position without moving pos forward, so the loop
  // below would never end.
  if (from.empty()) return std::string(s);
  size_t pos = 0;
  // The search runs over the input and not over the output, so inserted text is not scanned again
  // and a replacement may itself contain the search text. Replacing "X" by "XX" in "aXbX" finds
  // hits at 1 and 3 and gives "aXXbXX"; pos ends at 4, where the remaining tail is empty.
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::string cloudReplaceToken(std::string_view text, std::string_view replacement) {
  return cloudReplaceAll(text, kCloudTokenPlaceholder, replacement);
}

// ---- Provider ----

Result<CanvasConnectorToolList> canvasCloudProvider::ListTools(const canvasConnectorCallContext&) {
  // A service's own client lists nothing, so the tools appear once under the logical instance and
  // not again for each service. cloudTools takes mu_ itself, so this must not be called with that
  // lock held.
  if (!logical_) return CanvasConnectorToolList{};
  return manager_->cloudTools();
}

Result<cloudRequestInput> cloudRequestInputFromJSON(std::string_view arguments) {
  // Blank arguments count as an empty object, so a call without arguments decodes to an input with
  // all fields empty instead of failing on the parse.
  auto parsed = ParseJSONExact(TrimSpace(arguments).empty() ? std::string_view("{}") : arguments);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("json: cannot unmarshal a non-object into the request arguments");
  const json& v = *parsed;
  cloudRequestInput in;
  try {
    auto text = [&](const char* key, std::string& out) {
      if (auto it = v.find(key); it != v.end() && !it->is_null()) out = it->get<std::string>();
    };
    text("serviceId", in.ServiceID);
    text("exampleId", in.ExampleID);
    text("idempotencyKey", in.IdempotencyKey);
    // The value is encoded again as JSON text, so a string body keeps its quotes: hi becomes four
    // characters, and an empty string becomes two quote marks. That keeps it apart from the empty
    // Body that means no body was given.
    if (auto it = v.find("body"); it != v.end() && !it->is_null()) in.Body = EncodeJSON(*it, -1);
    // An empty object still sets the optional and so replaces the template's fields with none,
    // while null or an absent member leaves the template's form in use. A form value that is not a
    // string makes the whole decoding fail.
    if (auto it = v.find("form"); it != v.end() && !it->is_null()) in.Form = it->get<std::map<std::string, std::string>>();
    if (auto it = v.find("urlParameters"); it != v.end() && !it->is_null()) {
      in.URLParameters = it->get<std::map<std::string, std::string>>();
    }
    if (auto it = v.find("files"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("json: cannot unmarshal files: not an array");
      for (const auto& f : *it) {
        if (!f.is_object()) return Fail("json: cannot unmarshal a file binding: not an object");
        cloudFileBinding b;
        // Here a missing member gives an empty string, but a null one throws and refuses the
        // input, unlike the null members handled above.
        b.Field = f.value("field", std::string());
        b.Path = f.value("path", std::string());
        b.Encoding = f.value("encoding", std::string());
        in.Files.push_back(std::move(b));
      }
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return in;
}

// ---- Manager: readiness, tools and refresh ----

bool canvasConnectorManager::cloudAnyReadyLocked() const {
  // Applies the same rule as cloudServiceReady, but takes the ID from the map key and not from the
  // record's InstanceID. The caller holds mu_, shared or exclusive.
  for (const auto& [id, rec] : instances_) {
    if (!isServiceRecord(id, rec)) continue;
    if (rec.Enabled && cloudConfigured(rec)) return true;
  }
  return false;
}

CanvasConnectorToolList canvasConnectorManager::cloudToolsLocked() const {
  if (!cloudAnyReadyLocked()) return {};
  return canvasCloudStableTools();
}

CanvasConnectorToolList canvasConnectorManager::cloudTools() const {
  std::shared_lock lock(mu_);
  return cloudToolsLocked();
}

// Brings runtimes and manifests in line with instances_. It needs mu_ held exclusively, must run
// after the records have been changed, and belongs before saveLocked because it also changes the
// Enabled flag of the logical record.
void canvasConnectorManager::refreshCloudManifestLocked() {
  for (const auto& [id, rec] : instances_) {
    if (!isServiceRecord(id, rec)) continue;
    if (!runtimes_.contains(id)) makeRuntimeLocked(id, {});
    // A service's manifest is kept empty on purpose, since its requests are reached through the
    // tools of the logical instance.
    replaceToolManifestLocked(id, kCloudManifestVersion, {});
    canvasConnectorRuntime& rt = runtimes_[id];
    if (rec.Enabled && cloudConfigured(rec)) {
      rt.Client = std::make_shared<canvasCloudProvider>(this, false);
      setCanvasConnectorRuntimeState(&rt, state::kConnected, "", kServiceConnected, "", "");
    } else if (rt.State == state::kConnected) {
      rt.Client.reset();
      setCanvasConnectorRuntimeState(&rt, state::kDisabled, "", kServiceIdle, "", "");
    }
  }
  const CanvasConnectorToolList tools = cloudToolsLocked();
  const std::string logical(kCloudConnectorID);
  // The logical instance is not switched by hand here: it is enabled exactly when at least one
  // service is ready. Its record may be absent, in which case the runtime and manifest below are
  // still maintained.
  if (auto it = instances_.find(logical); it != instances_.end()) it->second.Enabled = !tools.empty();
  if (!runtimes_.contains(logical)) makeRuntimeLocked(logical, {});
  replaceToolManifestLocked(logical, kCloudManifestVersion, tools);
  canvasConnectorRuntime& rt = runtimes_[logical];
  if (!tools.empty()) {
    rt.Client = std::make_shared<canvasCloudProvider>(this, true);
    setCanvasConnectorRuntimeState(&rt, state::kConnected, "", kLogicalReady, "", "");
  } else {
    rt.Client.reset();
    setCanvasConnectorRuntimeState(&rt, state::kDisabled, "", kLogicalIdle, "", "");
  }
}

Result<canvasConnectorPersistedInstance> canvasConnectorManager::cloudService(std::string_view serviceID) const {
  std::shared_lock lock(mu_);
  auto it = instances_.find(std::string(serviceID));
  // An unknown ID, the logical instance, a disabled service and an unconfigured one are all
  // refused with the same text, which sends the agent back to service_list.
  if (it == instances_.end() || !isServiceRecord(it->first, it->second) || !it->second.Enabled ||
      !cloudConfigured(it->second)) {
    return Fail(std::string(kNotReady));
  }
  // The caller gets its own copy and works on it after the lock is gone, so later edits of the
  // stored record do not reach a request already being prepared. InstanceID is filled from the map
  // key.
  canvasConnectorPersistedInstance copy = it->second;
  copy.InstanceID = it->first;
  copy.CloudConfig = cloneCanvasCloudConfig(it->second.CloudConfig);
  return copy;
}

void canvasConnectorManager::registerCloudConnector() {
  const std::string key(kCloudConnectorID);
  nativeRuntimeFactories_[key] = [this](const canvasConnectorCallContext&, const canvasConnectorPersistedInstance& instance)
      -> Result<std::shared_ptr<canvasConnectorRuntimeClient>> {
    const std::string id = lowerID(instance.InstanceID);
    // The logical client has no config of its own and is exempt from this test; a service must
    // have examples and any token they need.
    if (id != kCloudConnectorID && !cloudConfigured(instance)) return Fail(std::string(kFactoryRefused));
    return std::shared_ptr<canvasConnectorRuntimeClient>(
        std::make_shared<canvasCloudProvider>(this, id == kCloudConnectorID));
  };
  // Called with mu_ held by the framework.
  nativeManifestResolvers_[key] = [this](const canvasConnectorPersistedInstance& instance) -> Result<CanvasConnectorToolList> {
    if (lowerID(instance.InstanceID) != kCloudConnectorID) return CanvasConnectorToolList{};
    // The Locked form is required: cloudTools would lock mu_ a second time in the same thread.
    return cloudToolsLocked();
  };
}

// ---- Manager: create, delete, save ----

CanvasConnectorOperationResult canvasConnectorManager::CreateCloudInstance(const CanvasConnectorConfigRequest& request) {
  // The alias is normalised before it is checked and joined to the prefix, so " MyBot " becomes
  // "cloudmodels-mybot", and a second alias differing only in case is refused as taken.
  const std::string alias = lowerID(request.Alias);
  if (auto st = validateCanvasConnectorAlias(alias); !st) return {Snapshot(), Fail(st.error())};
  const std::string id = std::string(kCloudInstancePrefix) + alias;
  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    if (closing_) return {snapshotLocked(), Fail("Connector Manager 已关闭")};
    if (instances_.contains(id)) return {snapshotLocked(), Fail(std::string(kAliasTaken))};
    auto rec = normalizeCanvasConnectorInstance(id, kCloudConnectorID, alias, canvasConnectorPersistedInstance{});
    rec.DisplayName = firstNonEmptyString({request.DisplayName, alias});
    // The new service starts with no examples, so it is not configured and cannot change which
    // tools are published. That is why no manifest refresh follows here.
    rec.CloudConfig = configJSON(CanvasCloudInstanceConfig{});
    instances_[id] = rec;
    makeRuntimeLocked(id, {});
    saved = saveLocked();
    // When the record cannot be saved, both entries are taken out again, so memory matches the
    // store and the same alias can be tried once more.
    if (!saved) {
      instances_.erase(id);
      runtimes_.erase(id);
    }
  }
  notifyChanged();
  return {Snapshot(), saved};
}

CanvasConnectorOperationResult canvasConnectorManager::DeleteCloudInstance(std::string_view instanceID) {
  const std::string id = lowerID(instanceID);
  std::shared_ptr<canvasConnectorRuntimeClient> client;
  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end() || !isServiceRecord(id, it->second)) {
      return {snapshotLocked(), Fail(std::string(kServiceMissing))};
    }
    // Checked under the same exclusive lock that removes the record, ahead of any change, so a
    // refusal leaves the service as it was.
    if (jobs_->HasActiveProvider(id)) return {snapshotLocked(), Fail(std::string(kJobsRunning))};
    if (auto rt = runtimes_.find(id); rt != runtimes_.end()) {
      // The client is moved out and kept alive past the lock, so that Close runs after mu_ is
      // released and cannot hold up or re-enter the manager while it is locked.
      client = std::move(rt->second.Client);
      runtimes_.erase(rt);
    }
    manifests_.erase(id);
    instances_.erase(it);
    // The record has to be gone before this call. Otherwise a deleted last service would still
    // count as ready and the logical instance would go on publishing its tools.
    refreshCloudManifestLocked();
    saved = saveLocked();
  }
  if (client) (void)client->Close();
  Status result = saved;
  // The token is deleted only once the removal of the record has been saved. After a failed save
  // the token is kept, as the stored file may still list the service.
  if (saved) result = secureCredentials_->Delete(id);
  notifyChanged();
  return {Snapshot(), result};
}

CanvasConnectorOperationResult canvasConnectorManager::SaveCloudConfig(const CanvasCloudConfigRequest& request) {
  const std::string id = lowerID(request.InstanceID);
  if (auto st = validateCanvasMachineIdentity(request.DisplayName, request.MachineDescription); !st) {
    return {Snapshot(), Fail(st.error())};
  }
  // Parsing and URL checks run before the lock is taken, so bad input is refused without touching
  // the manager's state or delaying others.
  auto parsed = parseCloudInstructions(request.Instructions, request.Token);
  if (!parsed) return {Snapshot(), Fail(parsed.error())};
  if (parsed->config.Examples.empty()) return {Snapshot(), Fail("请粘贴官方 cURL 调用示例")};
  auto first = cloudRequestURL(parsed->config.Examples.front().URL);
  if (!first) return {Snapshot(), Fail(first.error())};
  const std::string origin = originOf(parsed->config.Examples.front().URL);
  const std::string credential = parsed->token;

  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end() || !isServiceRecord(id, it->second)) {
      return {snapshotLocked(), Fail(std::string(kServiceMissing))};
    }
    // Edits go to a copy that replaces the stored record near the end, so each early return below
    // leaves the record in memory unchanged.
    canvasConnectorPersistedInstance rec = it->second;
    const std::string oldOrigin = originOf(rec.ServerURL);
    // A stored token belongs to the origin it was entered for. Changing the origin needs a new
    // token or an explicit clearing; a service without a stored token may change its origin
    // freely.
    if (rec.CredentialConfigured && !request.ClearToken && credential.empty() && origin != oldOrigin) {
      return {snapshotLocked(), Fail(std::string(kHostGuard))};
    }
    const auto stored = configOf(rec);
    // Unchanged means the same origin, the same parsed instructions and no token given or cleared.
    // Renaming a service thus keeps its test time and its enabled state, while entering a token,
    // even the same one again, resets both.
    const bool unchanged = rec.ServerURL == origin && stored && !rec.CloudConfig.is_null() &&
                           stored->Instructions == parsed->config.Instructions && !request.ClearToken &&
                           credential.empty();
    CanvasCloudInstanceConfig config = parsed->config;
    if (unchanged) config.TestedAt = stored->TestedAt;
    // The secret store of this program is a local file: holding the lock over it keeps the
    // record and the store in step.
    if (request.ClearToken) {
      if (auto st = secureCredentials_->Delete(id); !st) return {snapshotLocked(), st};
      rec.CredentialConfigured = false;
    } else if (!credential.empty()) {
      if (auto st = secureCredentials_->SetToken(id, credential); !st) return {snapshotLocked(), st};
      rec.CredentialConfigured = true;
    }
    rec.DisplayName = firstNonEmptyString({request.DisplayName, rec.DisplayName});
    if (request.MachineDescriptionProvided || !request.MachineDescription.empty()) {
      rec.MachineDescription = TrimSpace(request.MachineDescription);
    }
    rec.ServerURL = origin;
    rec.CloudConfig = configJSON(config);
    // A changed service is switched off and has to be connected again. If it was the last ready
    // one, the refresh below also withdraws the logical instance's tools.
    if (!unchanged) rec.Enabled = false;
    it->second = std::move(rec);
    refreshCloudManifestLocked();
    saved = saveLocked();
  }
  notifyChanged();
  return {Snapshot(), saved};
}

// ---- Manager: connection check ----

CanvasCloudConnectionTestResult canvasConnectorManager::CheckCloudConnection(const CancelToken& cancel,
                                                                             std::string_view instanceID) {
  CanvasCloudConnectionTestResult result;
  const std::string id = lowerID(instanceID);
  canvasConnectorPersistedInstance tested;
  {
    // The lock covers only the copying of the record. The network exchange runs without it, which
    // is why the record is compared again before the result is stored.
    std::shared_lock lock(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end() || !isServiceRecord(id, it->second) || !cloudConfigured(it->second)) {
      result.Error = kCheckUnconfigured;
      return result;
    }
    tested = it->second;
    tested.CloudConfig = cloneCanvasCloudConfig(it->second.CloudConfig);
  }
  const auto config = configOf(tested);
  if (!config || config->Examples.empty()) {
    result.Error = kCheckUnconfigured;
    return result;
  }
  std::string token;
  // A token that cannot be read leaves the string empty and the check goes on, as examples without
  // a placeholder need none.
  if (auto t = secureCredentials_->GetToken(id)) token = *t;

  const CanvasCloudRequestExample& example = config->Examples.front();
  LinkedCancel link(cancel, stop_.get_token());
  // The time limit covers the HEAD request and the transport probe together, and either the caller
  // or the manager's stop can end it sooner. With the default limits of 15 s and 8 s, a HEAD that
  // times out leaves about 7 s for the probe.
  const CancelToken overall = link.token().WithTimeout(cloudLimits_.checkTimeout);

  bool answered = false;
  std::optional<Error> failure;
  {
    net::ClientRequest head;
    head.method = "HEAD";
    // The token is query-escaped in the URL, where characters such as "&" would otherwise change
    // its structure, but is put into headers as it is.
    head.url = cloudReplaceToken(example.URL, net::QueryEscape(token));
    for (const auto& [name, value] : example.Headers) {
      head.headers.Set(canonicalHeaderName(name), cloudReplaceToken(value, token));
    }
    CloudHTTPClient client = cloudHTTPClient(cloudLimits_.headTimeout);
    client.caFile = httpCAFile_;
    auto resp = client.Do(overall, std::move(head));
    if (resp) {
      // Any response counts as an answer, whatever its status, because the check asks whether the
      // address can be reached.
      answered = true;
      result.HTTPStatus = resp->status;
      result.Probe = "http";
    } else {
      failure = resp.error();
    }
  }
  // The fallback for services that do not answer HEAD. It is skipped once the overall limit is
  // spent or the check cancelled, and it receives the example's URL with the placeholder still in
  // it.
  if (!answered && !overall.Done()) {
    if (cloudProbeTransport(overall, example.URL, httpCAFile_)) {
      answered = true;
      result.Probe = "transport";
    }
  }
  if (!answered) {
    const std::string cause = failure ? failure->text() : std::string(overall.Err().text());
    result.Error = std::string(kCheckNoAnswer) + cloudRedact(cause, {token});
    result.Probe.clear();
    result.HTTPStatus = 0;
    return result;
  }

  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    std::string current;
    if (auto t = secureCredentials_->GetToken(id)) current = *t;
    auto it = instances_.find(id);
    // The result is kept only if the record and token are still those that were tested. "testedAt"
    // is part of the compared config, so when two checks of one service overlap, the later one to
    // finish is told that the service changed.
    const bool same = it != instances_.end() && isServiceRecord(id, it->second) && current == token &&
                      EncodeJSON(it->second.CloudConfig, -1) == EncodeJSON(tested.CloudConfig, -1);
    if (!same) {
      CanvasCloudConnectionTestResult changed;
      changed.Error = kCheckChanged;
      return changed;
    }
    // Decoding cannot come back empty here, as the config was just found equal to the one decoded
    // before the request. The test time is set, while Enabled is left as it was.
    CanvasCloudInstanceConfig next = *configOf(it->second);
    next.TestedAt = FormatRFC3339Nano(SystemClock().Now());
    it->second.CloudConfig = configJSON(next);
    refreshCloudManifestLocked();
    saved = saveLocked();
  }
  notifyChanged();
  if (!saved) {
    // A fresh result is returned so that the HTTP status and probe of the successful exchange do
    // not appear beside the save error. OK is set only after the test time has been saved.
    CanvasCloudConnectionTestResult failed;
    failed.Error = saved.error().text();
    return failed;
  }
  result.OK = true;
  result.Message = result.Probe == "http" ? kCheckHTTP : kCheckTransport;
  return result;
}

}  // namespace quarnel::connectors
