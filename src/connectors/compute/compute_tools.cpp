/*
 * Publishes a fixed table of agent tools for ComfyUI servers and runs the calls made to them. One
 * static table feeds the tool listing, the lookup by name and the agent summary, while a
 * dispatcher built for each call maps the bare tool name to a handler. Read handlers go through a
 * connected instance and its client; the upload and workflow handlers start a job and answer with
 * its record. An active job carries a next action that sends the agent on to a wait tool, which
 * polls the job manager until the work ends, time runs out or the call is cancelled.
 */
#include "connectors/compute/compute_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/net/http.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/compute/compute_jobs.h"
#include "connectors/compute/compute_rules.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_results.h"
#include "connectors/connector_snapshot.h"
#include "connectors/tool_arguments.h"

namespace quarnel::connectors {

namespace {

// The connector ID doubles as the ID of the logical instance, which is why the server summary
// compares both the connector ID and the item ID with it.
constexpr const char* kComputeToolsID = kComputeConnectorID;
constexpr int kComputeToolsDefaultWaitSeconds = 30;
// Used both as the advertised schema maximum and as the accepted limit at run time, so changing it
// here keeps the two in step.
constexpr int kComputeToolsMaxWaitSeconds = 55;
constexpr int kDefaultJobListLimit = 20;
constexpr int kMaxJobListLimit = 100;
// The error text in jobWaitBatch spells out this number as 50, so the two must change together.
constexpr size_t kMaxBatchJobs = 50;
// The error text for node_info spells out this number as 64, so the two must change together.
constexpr size_t kMaxClassTypes = 64;

// ---- The stable tool table ----

// One property of a tool: a shared schema by name, or its own schema.
struct toolProperty {
  const char* name;
  json schema;
};

// Each name in required must also appear in properties: the generated schema forbids extra
// properties, so a required name without a property could never be supplied.
struct toolRow {
  const char* name;
  const char* description;
  std::vector<toolProperty> properties;
  std::vector<const char*> required;
};

json serverIDSchema() { return {{"type", "string"}, {"description", "server_list 返回的算力服务器 ID"}}; }
json templateIDSchema() {
  return {{"type", "string"}, {"description", "template_list 返回的模板 ID；必须明确选择模板"}};
}
// The 1 to 128 length is only advertised here. The handlers pass the key on to the job starters
// without measuring it.
json idempotencyKeySchema() {
  return {{"type", "string"},
          {"minLength", 1},
          {"maxLength", 128},
          {"description", "同一次提交或上传重试沿用此键，避免重复执行；不同请求使用新键"}};
}
json jobIDSchema() { return {{"type", "string"}}; }
json timeoutSchema() { return {{"type", "integer"}, {"minimum", 1}, {"maximum", kComputeToolsMaxWaitSeconds}}; }

// Built once, on first use, and then shared, so the returned reference stays valid between calls.
// Each name here needs a matching branch in computeDispatch::run; a row without one would be
// listed to agents yet answer "tool not found" when called.
const std::vector<toolRow>& toolRows() {
  static const std::vector<toolRow> rows = {
      {"server_list", "列出已连接 ComfyUI 服务器、说明和可用模板数量", {}, {}},
      {"template_list", "列出已连接服务器上启用的 JSON 模板；不会自动选择或切换模板", {{"serverId", serverIDSchema()}}, {}},
      {"template_read",
       "读取启用模板的完整 ComfyUI API JSON 和说明；在任务副本中调整，提交不会改写模板",
       {{"serverId", serverIDSchema()}, {"templateId", templateIDSchema()}},
       {"serverId", "templateId"}},
      {"node_info",
       "读取服务器当前安装节点的定义、输入字段、类型和选项；按 classTypes 查询，新增自定义节点无需更新 MCP",
       {{"serverId", serverIDSchema()},
        {"classTypes",
         {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}, {"maxItems", kMaxClassTypes}}}},
       {"serverId", "classTypes"}},
      {"models",
       "实时读取 ComfyUI 的模型分类或指定分类中的文件名，供修改工作流时使用",
       {{"serverId", serverIDSchema()}, {"category", {{"type", "string"}}}},
       {"serverId"}},
      {"upload_file",
       "上传当前 Canvas 图片、音频或其他输入文件，等待 job_wait 的 response.body.filename 后填入 JSON 节点；不会生成公网 URL",
       {{"serverId", serverIDSchema()},
        {"path", {{"type", "string"}, {"description", "当前 Canvas 相对文件路径"}}},
        {"idempotencyKey", idempotencyKeySchema()}},
       {"serverId", "path", "idempotencyKey"}},
      {"workflow_run",
       "以明确的服务器和启用模板提交完整 ComfyUI API JSON。workflow 省略时使用原模板；任意节点参数及连线由 AI 调整，"
       "ComfyUI 负责校验。Quarnel 管理进度并保存全部文件产物",
       {{"serverId", serverIDSchema()},
        {"templateId", templateIDSchema()},
        {"workflow",
         {{"type", "object"},
          {"additionalProperties", true},
          {"description", "本次任务的完整 API 工作流对象，不是字符串或 UI 画布 JSON"}}},
        {"outputDirectory", {{"type", "string"}, {"description", "Canvas 相对输出目录，默认 media/comfyui"}}},
        {"idempotencyKey", idempotencyKeySchema()}},
       {"serverId", "templateId", "idempotencyKey"}},
      {"job_get", "查询当前 Canvas 的 ComfyUI 任务、上传结果或执行错误", {{"jobId", jobIDSchema()}}, {"jobId"}},
      {"job_list",
       "列出当前 Canvas 最近的 ComfyUI 任务",
       {{"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxJobListLimit}}}},
       {}},
      {"job_wait",
       "等待上传或工作流任务，返回实时进度、响应及 Canvas 相对产物路径",
       {{"jobId", jobIDSchema()}, {"timeoutSeconds", timeoutSchema()}},
       {"jobId"}},
      {"job_wait_batch",
       "统一等待多个当前 Canvas 的任务",
       {{"jobIds", {{"type", "array"}, {"items", jobIDSchema()}, {"minItems", 1}, {"maxItems", kMaxBatchJobs}}},
        {"timeoutSeconds", timeoutSchema()}},
       {"jobIds"}},
      {"job_cancel", "取消当前 Canvas 的任务，并尽力取消相应 ComfyUI 队列项", {{"jobId", jobIDSchema()}}, {"jobId"}},
  };
  return rows;
}

json toolFromRow(const toolRow& row) {
  json properties = json::object();
  for (const auto& p : row.properties) properties[p.name] = p.schema;
  // Closes the top level of the arguments to unknown names. The workflow property opts out for its
  // own content with additionalProperties set to true, since node graphs have arbitrary keys.
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // Tools with nothing mandatory, such as server_list, get no "required" key at all rather than an
  // empty array.
  if (!row.required.empty()) {
    json required = json::array();
    for (const char* r : row.required) required.push_back(r);
    schema["required"] = std::move(required);
  }
  return {{"name", row.name}, {"description", row.description}, {"inputSchema", std::move(schema)}};
}

// ---- Results ----

bool jobActive(const CanvasConnectorJob& job) { return job.State == jobstate::kQueued || job.State == jobstate::kRunning; }

// Gives the agent a ready-made follow-up call, with the full prefixed tool name and the job ID
// already filled in, so it can continue waiting without composing arguments.
json singleNextAction(const std::string& jobID) {
  return {{"tool", std::string(kComputeToolPrefix) + "job_wait"},
          {"arguments", {{"jobId", jobID}, {"timeoutSeconds", kComputeToolsDefaultWaitSeconds}}},
          {"retryAfterSeconds", 1},
          {"reason", "等待生成进度与本地工作区产物"}};
}

// nextAction is present only while the job is queued or running, so its absence tells the agent
// that there is nothing left to wait for. A cancelled job that still reads as active therefore
// also gets one.
json computeToolsJobAnswer(const CanvasConnectorJob& job) {
  json out = {{"ok", true}, {"job", canvasConnectorJobExactJSON(job)}};
  if (jobActive(job)) out["nextAction"] = singleNextAction(job.ID);
  return out;
}

Error invalidRequest(std::string_view message, std::optional<Error> cause = std::nullopt) {
  return newCanvasConnectorError("COMPUTE_INVALID_REQUEST", message, kComputeToolsID, false, std::move(cause));
}

// An out-of-range request gets the default, not the nearest bound: 55 stays 55, but 56 and 0 both
// become 30. The range test comes before the cast, so a huge 64-bit value is never narrowed to
// int.
int computeToolsWaitSeconds(int64_t requested) {
  return requested < 1 || requested > kComputeToolsMaxWaitSeconds ? kComputeToolsDefaultWaitSeconds : static_cast<int>(requested);
}

Clock& computeToolsComputeClock() {
  // The settings' clock outlives every call: tests restore the settings only after the
  // calls they started have ended.
  Clock* clock = canvasComputeEnv().clock;
  return clock != nullptr ? *clock : SystemClock();
}

// Sleeps one tick, or less when the deadline comes sooner; false when the call ended.
bool sleepTick(Clock& clock, const CancelToken& cancel, SystemTime deadline) {
  // Checked before sleeping so that a call that has already ended does not spend another tick.
  if (cancel.Done()) return false;
  const Duration left = deadline - clock.Now();
  Duration step = std::chrono::duration_cast<Duration>(kComputeWaitTick);
  // Shortens the last sleep to end at the deadline: with 130 ms left the step is 130 ms instead of
  // 200 ms. A deadline already passed makes the step zero or negative, and the sleep below is
  // skipped.
  if (left < step) step = left;
  if (step > Duration::zero() && !clock.SleepFor(step, cancel.stop_token())) return false;
  // Catches a cancellation that arrived around the sleep, or when no sleep was made.
  return !cancel.Done();
}

// Guarantees a non-empty error for Fail: if the token holds none when the wait is broken off, the
// generic cancellation error takes its place.
Error callEnded(const CancelToken& cancel) {
  Error err = cancel.Err();
  return err.empty() ? Error(kContextCanceled) : err;
}

// ---- The dispatcher ----

class computeDispatch {
 public:
  // The manager and the call context are kept by reference and must outlive the dispatcher, while
  // the project context is owned.
  computeDispatch(canvasConnectorManager& manager, const canvasConnectorCallContext& ctx,
                  CanvasConnectorToolCallContext project)
      : m_(manager), ctx_(ctx), project_(std::move(project)) {}

  // Expects the bare name, such as "job_get", matched exactly. The tool prefix is not stripped
  // here; canvasComputeStableTool is the function that does so.
  Result<json> run(const std::string& name, std::string_view args) {
    if (name == "server_list") return serverList();
    if (name == "template_list") return templateList(args);
    if (name == "template_read" || name == "node_info" || name == "models") return serverRead(name, args);
    if (name == "upload_file") return uploadFile(args);
    if (name == "workflow_run") return workflowRun(args);
    if (name == "job_get" || name == "job_cancel") return jobGet(name == "job_cancel", args);
    if (name == "job_list") return jobList(args);
    if (name == "job_wait") return jobWait(args);
    if (name == "job_wait_batch") return jobWaitBatch(args);
    return Fail(newCanvasConnectorError(code::kToolNotFound, "AI 算力 Connector 工具不存在", kComputeToolsID, true));
  }

 private:
  Result<json> serverList() {
    return canvasSSHResultJSON({{"ok", true}, {"servers", computeAgentServers(m_.Snapshot())}});
  }

  // Lists enabled templates across connected servers, or for one server when serverId is given.
  Result<json> templateList(std::string_view args) {
    argDecoder d(args);
    const std::string serverID = d.str("serverId");
    if (!d.ok()) return Fail(d.error());
    // A server named by the caller must be connected, otherwise the call fails. This keeps a wrong
    // ID distinct from a server that has no enabled templates, which yields an empty list.
    if (!serverID.empty()) {
      if (auto st = computeConnectedInstance(m_, serverID); !st) return Fail(st.error());
    }
    json templates = json::array();
    for (const auto& server : computeAgentServers(m_.Snapshot())) {
      const std::string id = server.value("serverId", std::string());
      if (!serverID.empty() && serverID != id) continue;
      // The summary carries only a template count, so the instance is fetched again for its
      // bindings. It may have disconnected since the snapshot, in which case it is skipped rather
      // than failing the whole list.
      auto instance = computeConnectedInstance(m_, id);
      if (!instance) continue;
      // A server whose configuration cannot be parsed adds no templates here, which agrees with
      // the zero count that computeAgentServers reports for it.
      auto config = canvasComputeInstanceConfigFromJSON(instance->ComputeConfig);
      if (!config) continue;
      for (const auto& [templateID, t] : config->Bindings) {  // std::map: ascending byte order
        if (!t.Enabled) continue;
        templates.push_back({{"serverId", id},
                             {"templateId", templateID},
                             {"name", t.Name},
                             {"description", t.Description},
                             {"updatedAt", t.UpdatedAt}});
      }
    }
    return canvasSSHResultJSON({{"ok", true}, {"templates", std::move(templates)}});
  }

  // Serves three tools with one decoding step, so a decoding error in any of these arguments fails
  // the call whichever tool was named.
  Result<json> serverRead(const std::string& name, std::string_view args) {
    argDecoder d(args);
    const std::string serverID = d.str("serverId");
    const std::string templateID = d.str("templateId");
    const std::vector<std::string> classTypes = d.strings("classTypes");
    const std::string category = d.str("category");
    if (!d.ok()) return Fail(d.error());
    auto instance = computeConnectedInstance(m_, serverID);
    if (!instance) return Fail(instance.error());

    if (name == "template_read") {
      auto config = canvasComputeInstanceConfigFromJSON(instance->ComputeConfig);
      // Points into config's bindings, so config must stay in scope until the answer has been
      // built.
      const CanvasComputeTemplate* t = nullptr;
      if (config) {
        if (auto it = config->Bindings.find(templateID); it != config->Bindings.end() && it->second.Enabled) {
          t = &it->second;
        }
      }
      // An unreadable configuration, an unknown template and a disabled one all end in this same
      // error.
      if (t == nullptr) {
        return Fail(newCanvasConnectorError("COMPUTE_TEMPLATE_DISABLED", "模板不存在或未启用", kComputeToolsID, true));
      }
      // The workflow comes from the stored configuration; the client is needed here only for the
      // token passed to the redaction step.
      auto client = computeClientForInstance(m_, ctx_.cancel, instance->InstanceID);
      if (!client) return Fail(client.error());
      return canvasSSHResultJSON({{"ok", true},
                         {"serverId", serverID},
                         {"templateId", templateID},
                         {"name", t->Name},
                         {"description", t->Description},
                         {"workflow", computeRedactValue(t->Workflow, (*client)->redactionToken())},
                         {"execution", "修改本次副本后 workflow_run；上传文件后用返回的 filename 填写节点；原模板不会被修改"}});
    }

    auto client = computeClientForInstance(m_, ctx_.cancel, instance->InstanceID);
    if (!client) return Fail(client.error());
    const canvasComfyUIClient& c = **client;
    if (name == "node_info") {
      // Repeats the schema's bounds at run time, before any request is sent to the server.
      if (classTypes.empty() || classTypes.size() > kMaxClassTypes) return Fail("classTypes 必须包含 1 到 64 个节点类型");
      json nodes = json::object();
      // Sends one request per type, in sequence, and the first failure discards the definitions
      // gathered so far. An agent gets either the complete answer or an error.
      for (const auto& classType : classTypes) {
        // The type name becomes part of the URL path, so it is validated as a segment first and
        // then escaped.
        if (!computeRemoteSegment(classType)) return Fail("节点类型无效");
        json answer;
        if (auto st = c.readJSON(ctx_.cancel, "GET", "/object_info/" + net::PathEscape(classType), nullptr, &answer);
            !st) {
          return Fail(st.error());
        }
        if (!answer.is_object()) {
          return Fail(fmt::format("json: cannot unmarshal {} into a node definition map", answer.type_name()));
        }
        // Merges the replies under the keys the server used. A type asked for twice is fetched
        // twice but ends up as one entry, and a type answered with an empty object is simply
        // absent from the result.
        for (auto it = answer.begin(); it != answer.end(); ++it) nodes[it.key()] = it.value();
      }
      return canvasSSHResultJSON({{"ok", true}, {"nodes", computeRedactValue(nodes, c.redactionToken())}});
    }
    // models
    std::string path = "/models";
    // Without a category the request goes to "/models"; with "loras" it goes to "/models/loras".
    if (!category.empty()) {
      if (!computeRemoteSegment(category)) return Fail("模型分类无效");
      path = "/models/" + net::PathEscape(category);
    }
    json answer;
    if (auto st = c.readJSON(ctx_.cancel, "GET", path, nullptr, &answer); !st) return Fail(st.error());
    json items = json::array();
    // A null reply counts as an empty list, while any other non-array is an error.
    if (!answer.is_null()) {
      if (!answer.is_array()) {
        return Fail(fmt::format("json: cannot unmarshal {} into a list of strings", answer.type_name()));
      }
      for (const auto& item : answer) {
        // One entry that is not a string rejects the whole list, so items holds nothing but
        // strings.
        if (!item.is_string()) {
          return Fail(fmt::format("json: cannot unmarshal {} into a string", item.is_number() ? "number" : item.type_name()));
        }
        items.push_back(item);
      }
    }
    return canvasSSHResultJSON({{"ok", true}, {"category", category}, {"items", std::move(items)}});
  }

  // Returns the job record from startComputeUpload without waiting for the job to finish. The
  // agent follows nextAction to learn the outcome.
  Result<json> uploadFile(std::string_view args) {
    argDecoder d(args);
    const std::string serverID = d.str("serverId");
    const std::string path = d.str("path");
    const std::string key = d.str("idempotencyKey");
    if (!d.ok()) return Fail(d.error());
    auto job = startComputeUpload(m_, project_, serverID, path, key);
    if (!job) return Fail(job.error());
    return canvasSSHResultJSON(computeToolsJobAnswer(*job));
  }

  Result<json> workflowRun(std::string_view args) {
    argDecoder d(args);
    const std::string serverID = d.str("serverId");
    const std::string templateID = d.str("templateId");
    // Kept optional so that an omitted workflow stays distinguishable from a supplied one when it
    // reaches startComputeWorkflow.
    const std::optional<json> workflow = d.value("workflow");
    const std::string output = d.str("outputDirectory");
    const std::string key = d.str("idempotencyKey");
    if (!d.ok()) return Fail(d.error());
    auto job = startComputeWorkflow(m_, project_, serverID, templateID, workflow, output, key);
    if (!job) return Fail(job.error());
    return canvasSSHResultJSON(computeToolsJobAnswer(*job));
  }

  // Serves both job_get and job_cancel. Lookups use the canvas ID from the call's project context,
  // not an argument, so an agent cannot name another canvas.
  Result<json> jobGet(bool cancel, std::string_view args) {
    argDecoder d(args);
    const std::string jobID = d.str("jobId");
    if (!d.ok()) return Fail(invalidRequest("jobId 不能为空", d.error()));
    // Trimming serves only the blank test; the ID is passed to the job manager as it was given.
    if (TrimSpace(jobID).empty()) return Fail(invalidRequest("jobId 不能为空"));
    // Cancels before reading, so the answer shows the job as it stands after the request. A
    // refused cancellation is reported as an error and the job is not read.
    if (cancel && !m_.jobs().Cancel(kComputeToolsID, project_.CanvasID, jobID)) {
      return Fail(newCanvasConnectorError(code::kJobNotFound, "AI 算力任务不存在或已经结束", kComputeToolsID, true));
    }
    auto job = m_.jobs().Get(kComputeToolsID, project_.CanvasID, jobID);
    if (!job) return Fail(newCanvasConnectorError(code::kJobNotFound, "AI 算力任务不存在", kComputeToolsID, true));
    return canvasSSHResultJSON(computeToolsJobAnswer(*job));
  }

  Result<json> jobList(std::string_view args) {
    argDecoder d(args);
    int64_t limit = d.integer("limit");
    // Bad arguments are tolerated here, unlike in the other job tools: the limit drops to 0 and
    // the next line turns that into the default.
    if (!d.ok()) limit = 0;
    // Out-of-range values fall back to 20 instead of being clamped: 100 stays 100, but 101 becomes
    // 20. This also keeps the later cast to int in range.
    if (limit < 1 || limit > kMaxJobListLimit) limit = kDefaultJobListLimit;
    json jobs = json::array();
    for (const auto& job : m_.jobs().List(kComputeToolsID, project_.CanvasID, static_cast<int>(limit))) {
      jobs.push_back(canvasConnectorJobExactJSON(job));
    }
    return canvasSSHResultJSON({{"ok", true}, {"jobs", std::move(jobs)}});
  }

  Result<json> jobWait(std::string_view args) {
    argDecoder d(args);
    const std::string jobID = d.str("jobId");
    const int64_t requested = d.integer("timeoutSeconds");
    if (!d.ok()) return Fail(invalidRequest("jobId 不能为空", d.error()));
    if (TrimSpace(jobID).empty()) return Fail(invalidRequest("jobId 不能为空"));
    Clock& clock = computeToolsComputeClock();
    // Fixed once before the loop, so the time spent on polling counts towards the timeout.
    const SystemTime deadline = clock.Now() + std::chrono::seconds(computeToolsWaitSeconds(requested));
    for (;;) {
      // The job is read before the first sleep, so one that has already ended is answered at once.
      // It is read again each round, so a job that disappears during the wait gives "not found".
      auto job = m_.jobs().Get(kComputeToolsID, project_.CanvasID, jobID);
      if (!job) return Fail(newCanvasConnectorError(code::kJobNotFound, "AI 算力任务不存在", kComputeToolsID, true));
      if (!jobActive(*job)) return canvasSSHResultJSON({{"ok", true}, {"job", canvasConnectorJobExactJSON(*job)}});
      if (!sleepTick(clock, ctx_.cancel, deadline)) return Fail(callEnded(ctx_.cancel));
      // Running out of time is a normal answer with ok set to true, not an error. The job shown
      // was read before the last sleep, so it can be about one tick old; the suggested next wait
      // reads it afresh.
      if (clock.Now() >= deadline) {
        return canvasSSHResultJSON({{"ok", true},
                                    {"job", canvasConnectorJobExactJSON(*job)},
                                    {"timedOut", true},
                                    {"nextAction", singleNextAction(job->ID)}});
      }
    }
  }

  Result<json> jobWaitBatch(std::string_view args) {
    argDecoder d(args);
    const std::vector<std::string> raw = d.strings("jobIds");
    const int64_t requested = d.integer("timeoutSeconds");
    if (!d.ok()) return Fail(invalidRequest("批量等待参数不是有效 JSON", d.error()));
    // Normalizing comes before the count check, so blanks and repeats do not use up the limit: 60
    // IDs of which 15 are repeats leave 45 and pass.
    const std::vector<std::string> ids = normalizeCanvasComputeJobIDs(raw);
    if (ids.empty() || ids.size() > kMaxBatchJobs) return Fail(invalidRequest("jobIds 必须包含 1 到 50 个任务 ID"));
    Clock& clock = computeToolsComputeClock();
    const SystemTime deadline = clock.Now() + std::chrono::seconds(computeToolsWaitSeconds(requested));
    for (;;) {
      auto batch = m_.computeJobsForBatch(project_.CanvasID, ids);
      if (!batch) return Fail(batch.error());
      // The second member of the pair keeps the loop going while it is true. The wait ends early
      // only when it turns false for the batch as a whole, not when a single job finishes.
      if (!batch->second) return canvasSSHResultJSON(canvasComputeJobBatchResult(batch->first, false));
      if (!sleepTick(clock, ctx_.cancel, deadline)) return Fail(callEnded(ctx_.cancel));
      if (clock.Now() >= deadline) return canvasSSHResultJSON(canvasComputeJobBatchResult(batch->first, true));
    }
  }

  canvasConnectorManager& m_;
  const canvasConnectorCallContext& ctx_;
  // Owned by the dispatcher; its CanvasID limits the job lookups to the caller's canvas.
  const CanvasConnectorToolCallContext project_;
};

}  // namespace

// ---- Stable tools and their lookup ----

std::vector<json> canvasComputeStableTools() {
  std::vector<json> out;
  out.reserve(toolRows().size());
  for (const auto& row : toolRows()) out.push_back(toolFromRow(row));
  return out;
}

// Accepts the name with or without the tool prefix and returns the bare form:
// "cx_compute__job_get" and "job_get" both give "job_get". An unknown name gives nullopt.
std::optional<std::pair<std::string, json>> canvasComputeStableTool(std::string_view toolName) {
  std::string name = TrimSpace(toolName);
  if (HasPrefix(name, kComputeToolPrefix)) name = name.substr(std::string_view(kComputeToolPrefix).size());
  for (const auto& row : toolRows()) {
    if (name == row.name) return std::make_pair(name, toolFromRow(row));
  }
  return std::nullopt;
}

// ---- Summaries ----

json computeAgentServers(const CanvasConnectorSnapshot& snapshot) {
  json out = json::array();
  for (const auto& item : snapshot.Items) {
    // Keeps connected servers of this connector only. The logical instance shares the connector's
    // ID and is left out, since it is not a server.
    if (item.ConnectorID != kComputeToolsID || item.ID == kComputeToolsID || item.State != state::kConnected) continue;
    int64_t templates = 0;
    // A configuration that cannot be parsed leaves the count at zero, but the server is still
    // listed.
    if (auto config = canvasComputeInstanceConfigFromJSON(item.ComputeConfig)) {
      for (const auto& [id, t] : config->Bindings) {
        if (t.Enabled) ++templates;
      }
    }
    out.push_back({{"serverId", item.ID},
                   {"name", firstNonEmptyString({item.DisplayName, item.Name})},
                   {"description", firstNonEmptyString({item.MachineDescription, item.Description})},
                   {"templateCount", templates}});
  }
  return out;
}

json computeAgentSummary(const json& servers) {
  json actions = json::array();
  // These are bare names; an agent joins them to canonicalToolPrefix, so "models" is called as
  // "cx_compute__models".
  for (const auto& row : toolRows()) actions.push_back(row.name);
  return {{"capabilities", json::array({"workflow.run"})},
          {"workspace", "current-canvas"},
          {"toolContract", "stable-mcp"},
          {"canonicalToolPrefix", kComputeToolPrefix},
          {"fallbackTool", kComputeBridgeTool},
          {"actions", std::move(actions)},
          {"servers", servers.is_array() ? servers : json::array()},
          {"workflow",
           "Read template_read, query node_info/models as needed, upload Canvas files, adjust the full API JSON, then "
           "workflow_run with explicit serverId and templateId. Saved templates are not modified by execution."}};
}

// ---- Batches ----

std::vector<std::string> normalizeCanvasComputeJobIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id = TrimSpace(raw);
    // The set compares trimmed IDs, so " a", "a" and "" reduce to the single entry "a". It stores
    // its own copy, which makes moving the ID into the output below harmless.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

json canvasComputeJobBatchResult(const std::vector<CanvasConnectorJob>& jobs, bool timedOut) {
  json list = json::array();
  json ids = json::array();
  double progress = 0;
  int failed = 0;
  bool active = false;
  for (const auto& job : jobs) {
    list.push_back(canvasConnectorJobExactJSON(job));
    ids.push_back(job.ID);
    progress += job.Progress;
    // Cancelled jobs count as failed. A single one makes ok false, even while the other jobs are
    // still running.
    if (job.State == jobstate::kFailed || job.State == jobstate::kCanceled) ++failed;
    if (jobActive(job)) active = true;
  }
  json out = {{"ok", failed == 0},
              {"jobs", std::move(list)},
              {"jobIds", ids},
              {"progress", jobs.empty() ? 0.0 : progress / static_cast<double>(jobs.size())},
              {"complete", !active},
              {"failed", failed}};
  if (timedOut) out["timedOut"] = true;
  // Depends on the jobs themselves rather than on timedOut. The follow-up repeats the full ID
  // list, finished jobs included, so the next answer covers the same batch and its progress stays
  // comparable.
  if (active) {
    out["nextAction"] = {{"tool", std::string(kComputeToolPrefix) + "job_wait_batch"},
                         {"arguments", {{"jobIds", ids}, {"timeoutSeconds", kComputeToolsDefaultWaitSeconds}}},
                         {"retryAfterSeconds", 1},
                         {"reason", "统一等待批量生成进度与本地工作区产物"}};
  }
  return out;
}

// ---- The provider ----

Result<CanvasConnectorToolList> canvasComputeProvider::ListTools(const canvasConnectorCallContext&) {
  // A server's own provider answers with an empty list instead of an error, so listing tools
  // across instances does not fail on it.
  if (!logical_) return CanvasConnectorToolList{};
  return canvasComputeStableTools();
}

// Entry point for a tool call: it rejects physical instances, obtains the project context and runs
// the dispatcher to completion before returning.
Result<json> canvasComputeProvider::CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                                             std::string_view arguments) {
  // The null check must come before the manager is dereferenced for the dispatcher, which holds it
  // as a reference.
  if (!logical_ || manager_ == nullptr) return Fail("物理算力实例不直接暴露工具");
  auto project = canvasConnectorToolCallContextFrom(ctx);
  // Required for every tool, including those like server_list that make no use of the canvas.
  if (!project) return Fail(project.error());
  computeDispatch dispatch(*manager_, ctx, std::move(*project));
  return dispatch.run(std::string(name), arguments);
}

}  // namespace quarnel::connectors
