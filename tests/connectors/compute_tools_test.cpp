// The compute connector's stable tools, dispatcher and waits, its server instances, templates
// and recent runs, against the stand-in server (fixtures/fake_comfyui.mjs) run as a child
// process, with the waits on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "connectors/compute/compute_rules.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/compute/compute_tools.h"
#include "connectors/connector_error.h"
#include "connectors/connector_gate.h"
#include "connectors/connector_manager.h"
#include "fake_comfyui.h"
#include "port_holder.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Two nodes, where node 1 takes its input from output 0 of node 2. Later tests rely on the count
// of two and take node "1" alone when they need a one-node workflow.
const json kComputeToolsWorkflow = {{"1", {{"class_type", "SaveImage"}, {"inputs", {{"images", json::array({"2", 0})}}}}},
                        {"2", {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", 8}}}}}};
// The editor's own format, with a top-level "nodes" array. Saving it as a template is refused with
// COMPUTE_UI_WORKFLOW, and a history run that holds it is left out of the recent runs.
const json kEditorWorkflow = {{"nodes", json::array({{{"id", 1}}})}, {"links", json::array()}};

// A clock that moves by exactly the time asked for whenever someone sleeps on it, after
// running the test's hook (which may end the sleeper's call or change what it waits on).
class StepClock final : public Clock {
 public:
  explicit StepClock(SystemTime start) : now_(start) {}
  SystemTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepFor(Duration d, std::stop_token stop) override {
    // The count goes up before the hook runs, so the hook gets 1 for the first sleep and can act
    // on an exact sleep number.
    const int n = ++sleeps;
    // Runs outside the lock because a hook may do work that reads Now(), which takes the same
    // non-recursive mutex.
    if (onSleep) onSleep(n);
    // A stop requested before or during the hook ends the sleep without moving the time, so an
    // interrupted sleep adds nothing to the measured wait.
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    now_ += d;
    return true;
  }
  // Not guarded by mu_, so tests set or clear it between tool calls and not while one is sleeping
  // on the clock.
  std::function<void(int)> onSleep;
  std::atomic<int> sleeps{0};

 private:
  // Guards now_ alone; the sleep counter is atomic so that a test can reset and read it directly.
  std::mutex mu_;
  SystemTime now_;
};

struct ComputeToolsFixture {
  // Must stay the first member: root and project are built from it in declaration order, and it is
  // destroyed last, after the manager and the server that use files in it.
  TempDir dir;
  std::string root = dir.Sub("connectors");
  std::string project = dir.Sub("project");
  FakeComfyUI fake;
  // Declared before m, so the clock outlives the manager that may sleep on it. It starts at the
  // real time and from then on moves only through SleepFor.
  StepClock clock{SystemClock().Now()};
  std::unique_ptr<canvasConnectorManager> m;
  CanvasConnectorToolCallContext ctx{"canvas-1", "project-1", "Project", ""};
  // One flag for each blocked job body, shared with that body. Setting them all lets the bodies
  // return.
  std::vector<std::shared_ptr<std::atomic<bool>>> releases;

  ComputeToolsFixture() {
    std::filesystem::create_directories(project);
    ctx.ProjectRoot = project;
  }
  ~ComputeToolsFixture() {
    // The flags are set first so that blocked job bodies can end before the manager closes. The
    // environment is reset last, because it may still point at this fixture's clock.
    for (auto& r : releases) *r = true;
    if (m) (void)m->Close();
    setCanvasComputeEnvironmentForTest({});
  }

  // Built from the server's current port, so call it after fake.Start.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(fake.port()) + "/"; }

  // Writes state.json with the given instances.
  void State(const json& instances) {
    // Writes the file whole, replacing what was there. Call it before Make, which builds a manager
    // on the same directory.
    WriteFileOrDie(root + "/state.json",
                   json{{"schemaVersion", 5}, {"instances", instances}, {"manifests", json::object()}}.dump());
  }
  canvasConnectorManager& Make() {
    canvasConnectorManagerOptions o;
    // The secrets live in the fixture's directory, so a second Make in the same test finds the
    // tokens stored by the first manager.
    o.secretStoreDir = dir.Sub("secrets");
    // Fixed platform facts, so the results do not depend on the machine that runs the test.
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    auto made = newCanvasConnectorManager(root, nullptr, o);
    EXPECT_TRUE(made) << made.error().text();
    // Replaces the previous manager, which ends references returned by earlier calls. Tests that
    // build a second one close the first and then take a new reference.
    m = std::move(*made);
    return *m;
  }
  canvasConnectorCallContext Ctx(std::optional<CanvasConnectorToolCallContext> project = std::nullopt) const {
    canvasConnectorCallContext c;
    // Without an argument the call belongs to canvas-1. A test that needs a call with no project
    // builds an empty canvasConnectorCallContext instead of using this.
    c.toolCall = project ? project : std::optional(ctx);
    return c;
  }
  // A tool call through the manager's compute route; the structured content, or the error.
  Result<json> Call(const std::string& name, const json& args, std::optional<CanvasConnectorToolCallContext> p = {}) {
    auto r = m->Call(Ctx(p), "compute", name, EncodeJSON(args, -1));
    // The manager's error is passed on with its code and message, which computeToolsCodeOf and
    // messageOf then read.
    if (!r) return Fail(r.error());
    return (*r)["structuredContent"];
  }
  void UseFakeClock() {
    canvasComputeEnvironment env;
    // The environment is not tied to this manager and holds a plain pointer to the fixture's
    // clock, so the destructor must reset it. Job bodies and WaitState stay on real time.
    env.clock = &clock;
    setCanvasComputeEnvironmentForTest(env);
  }

  // Jobs of the compute connector with bodies the test controls.
  std::string Blocked(const std::string& queue, const std::string& canvas = "canvas-1") {
    // Shared between the fixture and the job body, so the flag stays valid whichever of the two
    // goes first.
    auto release = std::make_shared<std::atomic<bool>>(false);
    releases.push_back(release);
    // The body polls its flag every 5 ms and also ends when cancelled. Two jobs with the same
    // queue name run one after the other, which the tests use to keep a second job in "queued".
    auto job = m->jobs().StartWithQueue(
        "compute", queue, "queued",
        [release](const CancelToken& c, const canvasConnectorJobHandle&) {
          while (!*release && !c.Done()) c.Wait(5ms);
          canvasConnectorJobResult r;
          // A cancelled body reports the cancellation as its status, so it is not recorded as a
          // success.
          if (c.Done()) r.status = Fail(Error(kContextCanceled));
          return r;
        },
        canvas);
    return job.ID;
  }
  std::string Finished(bool fail = false, const std::string& canvas = "canvas-1") {
    // Runs a body that returns at once and waits for its final state, so a caller gets the id of a
    // job that has already ended as "succeeded" or "failed".
    auto job = m->jobs().StartWithQueue(
        "compute", "done", "queued",
        [fail](const CancelToken&, const canvasConnectorJobHandle&) {
          canvasConnectorJobResult r;
          if (fail) r.status = Fail("boom");
          return r;
        },
        canvas);
    EXPECT_TRUE(WaitState(job.ID, fail ? "failed" : "succeeded", canvas));
    return job.ID;
  }
  bool WaitState(const std::string& id, const std::string& want, const std::string& canvas = "canvas-1") {
    // Uses the real steady clock, so the wait works the same with the fake clock in place. The
    // limit of 120 s is there for slow machines; the usual wait is a few polls of 2 ms.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      auto job = m->jobs().Get("compute", canvas, id);
      // Matches one exact state. Waiting for "running" on a job that has already finished would
      // use up the whole limit and return false.
      if (job && job->State == want) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

// A success gives "", so an expected refusal that did not happen shows as a plain mismatch and no
// missing error is read.
std::string computeToolsCodeOf(const Result<json>& r) { return r ? "" : r.error().code(); }
std::string messageOf(const Result<json>& r) { return r ? "" : r.error().message(); }

json computeToolsDiscoveryRoutes(int nodeTypes, int devices) {
  // The counts passed in come back in the assertions: 900 node types and 2 devices, for example,
  // must appear as those numbers in the connection test's log line.
  json objectInfo = json::object();
  for (int i = 0; i < nodeTypes; ++i) objectInfo["Node" + std::to_string(i)] = {{"input", json::object()}};
  json devs = json::array();
  // Each device is named by its index, from cuda:0 upwards, and the system stats carry the version
  // that the connect test looks for.
  for (int i = 0; i < devices; ++i) devs.push_back({{"name", "cuda:" + std::to_string(i)}});
  return {{"GET /system_stats", {{"json", {{"system", {{"comfyui_version", "0.3.40"}}}, {"devices", devs}}}}},
          {"GET /models", {{"json", json::array({"checkpoints"})}}},
          {"GET /models/checkpoints", {{"json", json::array({"b.safetensors", "a.safetensors"})}}},
          {"GET /object_info", {{"json", objectInfo}}}};
}

json binding(const std::string& id, bool enabled, const json& workflow = kComputeToolsWorkflow) {
  // The stored form of a template, for writing straight into state.json. That path skips the
  // checks of SaveComputeTemplate, so a test can also plant a template with an invalid workflow.
  return {{"id", id}, {"name", "Name " + id}, {"description", "Desc " + id}, {"enabled", enabled}, {"workflow", workflow}};
}

// ---- The stable tools ----

TEST(ComputeTools, StableToolTableLookupAndSummaries) {
  // The order is part of the check, and the schema checks below pick tools by position: index 5 is
  // upload_file, 6 is workflow_run, 9 is job_wait.
  const std::vector<std::string> names = {"server_list", "template_list", "template_read", "node_info",
                                          "models",      "upload_file",   "workflow_run",  "job_get",
                                          "job_list",    "job_wait",      "job_wait_batch", "job_cancel"};
  auto tools = canvasComputeStableTools();
  ASSERT_EQ(tools.size(), 12u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
    EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
    EXPECT_TRUE(tools[i]["inputSchema"]["properties"].is_object());
  }
  EXPECT_EQ(tools[0]["description"], "列出已连接 ComfyUI 服务器、说明和可用模板数量");
  EXPECT_EQ(tools[0]["inputSchema"]["properties"], json::object());
  // A tool with no mandatory argument has no "required" key at all, not an empty list.
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[11]["description"], "取消当前 Canvas 的任务，并尽力取消相应 ComfyUI 队列项");
  const json& upload = tools[5]["inputSchema"];
  EXPECT_EQ(upload["required"], json::array({"serverId", "path", "idempotencyKey"}));
  EXPECT_EQ(upload["properties"]["idempotencyKey"],
            json({{"type", "string"}, {"minLength", 1}, {"maxLength", 128},
                  {"description", "同一次提交或上传重试沿用此键，避免重复执行；不同请求使用新键"}}));
  EXPECT_EQ(upload["properties"]["serverId"],
            json({{"type", "string"}, {"description", "server_list 返回的算力服务器 ID"}}));
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["classTypes"],
            json({{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}, {"maxItems", 64}}));
  // The workflow argument accepts unknown keys because its node ids are free names, while the top
  // level of every tool's schema forbids them.
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["workflow"]["additionalProperties"], true);
  EXPECT_EQ(tools[6]["inputSchema"]["required"], json::array({"serverId", "templateId", "idempotencyKey"}));
  EXPECT_EQ(tools[8]["inputSchema"]["properties"]["limit"], json({{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}));
  // The schema's range of 1 to 55 is the one the wait applies; JobWaitTimesOnTheComputeClock shows
  // what happens to values outside it.
  EXPECT_EQ(tools[9]["inputSchema"]["properties"]["timeoutSeconds"],
            json({{"type", "integer"}, {"minimum", 1}, {"maximum", 55}}));
  EXPECT_EQ(tools[10]["inputSchema"]["properties"]["jobIds"],
            json({{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}, {"maxItems", 50}}));
  // A new list on each call: changing one leaves the next untouched.
  tools[0]["name"] = "changed";
  EXPECT_EQ(canvasComputeStableTools()[0]["name"], "server_list");

  // The lookup trims white space and takes the name with or without the cx_compute__ prefix. The
  // returned name is the bare one in each case.
  for (const char* found : {"job_wait", "cx_compute__job_wait", " job_wait ", "\tcx_compute__job_wait\n"}) {
    auto t = canvasComputeStableTool(found);
    ASSERT_TRUE(t) << found;
    EXPECT_EQ(t->first, "job_wait");
    EXPECT_EQ(t->second["name"], "job_wait");
  }
  // The comparison is case-sensitive for both prefix and name, and a prefix with nothing after it
  // is not a tool.
  for (const char* missing : {"cx_compute__", "CX_COMPUTE__job_wait", "Job_Wait", "", "cx_compute__nope"}) {
    EXPECT_FALSE(canvasComputeStableTool(missing)) << missing;
  }

  // With no server connected the summary still offers all twelve actions, next to an empty server
  // list.
  json summary = computeAgentSummary(json::array());
  std::vector<std::string> actions = summary["actions"];
  EXPECT_EQ(actions, names);
  EXPECT_EQ(summary["fallbackTool"], "a_compute");
  EXPECT_EQ(summary["servers"], json::array());
  CanvasConnector item;
  // All three ids are "compute", which is how the logical connector is told from a single server
  // instance such as compute-gpu1.
  item.ID = item.InstanceID = item.ConnectorID = "compute";
  json safe = safeConnectorSummaryWithPermission("full-access", "connector_default", "full-access", item);
  EXPECT_EQ(safe["toolCount"], 12);
  EXPECT_EQ(safe["summary"]["actions"].size(), 12u);

  // Ids are trimmed before they are compared, blanks are dropped and the first occurrence keeps
  // its place: " a", "a", "", "b", "  " becomes a, b.
  EXPECT_EQ(normalizeCanvasComputeJobIDs({" a", "a", "", "b", "  "}), (std::vector<std::string>{"a", "b"}));
}

TEST(ComputeTools, ProviderGuardsAndLogicalRuntime) {
  ComputeToolsFixture f;
  f.State({{"compute-gpu1", {{"connectorId", "compute"}, {"enabled", true}, {"serverUrl", "http://127.0.0.1:9/"}}}});
  auto& m = f.Make();
  // The logical instance is published at construction; the server's manifest stays empty.
  auto rt = m.runtime("compute");
  // The state file names just compute-gpu1, so the "compute" runtime checked here comes from the
  // manager itself and not from stored data.
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->State, "connected");
  EXPECT_EQ(rt->Detail, "ComfyUI JSON 模板通用工具已就绪");
  EXPECT_EQ(rt->Tools.size(), 12u);
  EXPECT_EQ(m.manifests().at("compute").Tools.size(), 12u);
  EXPECT_EQ(m.manifests().at("compute").ConnectorVersion, "2.0.0");
  // A server's manifest holds no tools, so the twelve tools are listed once under "compute"
  // however many servers there are.
  EXPECT_TRUE(m.manifests().at("compute-gpu1").Tools.empty());
  EXPECT_TRUE(m.instances().at("compute").Enabled);

  // The last argument is the switch: false makes a provider for one server, which lists no tools
  // and refuses calls, and true makes the logical one that serves them.
  canvasComputeProvider physical(&m, "compute-gpu1", nullptr, false);
  auto refused = physical.CallTool(f.Ctx(), "server_list", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "物理算力实例不直接暴露工具");
  // This refusal has a message but no code, so a caller cannot pick it out by code.
  EXPECT_EQ(refused.error().code(), "");
  // Listing succeeds with an empty list, so going through the tools of all instances does not fail
  // on a server.
  auto none = physical.ListTools(f.Ctx());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  canvasComputeProvider logical(&m, "compute", nullptr, true);
  EXPECT_EQ(logical.ListTools(f.Ctx())->size(), 12u);
  // A default context has no toolCall and therefore no current project.
  canvasConnectorCallContext noProject;
  auto noCanvas = logical.CallTool(noProject, "server_list", "{}");
  ASSERT_FALSE(noCanvas);
  EXPECT_EQ(noCanvas.error().code(), "CANVAS_PROJECT_REQUIRED");
  // This call has a project, so the refusal is about the name alone.
  auto unknown = logical.CallTool(f.Ctx(), "nope", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "CONNECTOR_TOOL_NOT_FOUND");
  EXPECT_EQ(unknown.error().message(), "AI 算力 Connector 工具不存在");
  // Without a current project every tool is refused, server_list too, through the route.
  auto routed = m.Call(noProject, "compute", "server_list", "{}");
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().code(), "CANVAS_PROJECT_REQUIRED");
}

// ---- Jobs ----

TEST(ComputeTools, JobListGetCancelAndCanvasScope) {
  ComputeToolsFixture f;
  f.State(json::object());
  f.Make();
  // One more than the largest limit, so both the default of 20 and the explicit 100 have to cut
  // the list.
  for (int i = 0; i < 101; ++i) f.Finished();
  const std::string other = f.Finished(false, "canvas-2");
  // A limit that is missing, out of range or not a number falls back to 20. It is not clamped: 101
  // gives 20 jobs and not 100.
  for (const json& args : {json::object(), json{{"limit", 0}}, json{{"limit", 101}}, json{{"limit", "x"}},
                           json{{"limit", -3}}}) {
    auto r = f.Call("job_list", args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["jobs"].size(), 20u) << args.dump();
    EXPECT_EQ((*r)["ok"], true);
  }
  auto hundred = f.Call("job_list", {{"limit", 100}});
  ASSERT_TRUE(hundred);
  EXPECT_EQ((*hundred)["jobs"].size(), 100u);
  // The canvas-2 job was created last, so a list that ignored the Canvas would be likely to
  // include it.
  for (const auto& job : (*hundred)["jobs"]) EXPECT_EQ(job["canvasId"], "canvas-1");

  // Another Canvas's job is not found by any job tool.
  for (const char* tool : {"job_get", "job_wait", "job_cancel"}) {
    auto r = f.Call(tool, {{"jobId", other}});
    EXPECT_EQ(computeToolsCodeOf(r), "JOB_NOT_FOUND") << tool;
  }
  // The batch tool names the id it could not find, since one request can carry many.
  auto batch = f.Call("job_wait_batch", {{"jobIds", {other}}});
  EXPECT_EQ(messageOf(batch), "批量任务中的 AI 算力任务不存在: " + other);
  // A missing, blank or non-text id gives the same refusal, so a wrong type does not surface as a
  // decoding error.
  for (const json& bad : {json::object(), json{{"jobId", "  "}}, json{{"jobId", 5}}}) {
    auto r = f.Call("job_get", bad);
    EXPECT_EQ(computeToolsCodeOf(r), "COMPUTE_INVALID_REQUEST") << bad.dump();
    EXPECT_EQ(messageOf(r), "jobId 不能为空");
  }

  const std::string running = f.Blocked("gpu");
  // The first job must be running before the second is added; it then holds the "gpu" queue, and
  // the second stays queued for the checks below.
  ASSERT_TRUE(f.WaitState(running, "running"));
  const std::string queued = f.Blocked("gpu");
  auto get = f.Call("job_get", {{"jobId", queued}});
  ASSERT_TRUE(get);
  EXPECT_EQ((*get)["job"]["state"], "queued");
  // An unfinished job comes with a ready-made call to the waiting tool, so the caller can continue
  // without building the arguments itself.
  EXPECT_EQ((*get)["nextAction"],
            json({{"tool", "cx_compute__job_wait"},
                  {"arguments", {{"jobId", queued}, {"timeoutSeconds", 30}}},
                  {"retryAfterSeconds", 1},
                  {"reason", "等待生成进度与本地工作区产物"}}));
  // A job that has not started is cancelled at once: the answer already shows the final state, and
  // a final state carries no next action.
  auto cancel = f.Call("job_cancel", {{"jobId", queued}});
  ASSERT_TRUE(cancel) << cancel.error().text();
  EXPECT_EQ((*cancel)["job"]["state"], "canceled");
  EXPECT_FALSE(cancel->contains("nextAction"));
  // The record still exists after the cancel, but a second cancel gets JOB_NOT_FOUND, with a text
  // that covers both a missing and a finished job.
  auto again = f.Call("job_cancel", {{"jobId", queued}});
  EXPECT_EQ(computeToolsCodeOf(again), "JOB_NOT_FOUND");
  EXPECT_EQ(messageOf(again), "AI 算力任务不存在或已经结束");
}

TEST(ComputeTools, JobWaitTimesOnTheComputeClock) {
  ComputeToolsFixture f;
  f.State(json::object());
  f.Make();
  // From here the waits pass on the step clock, so a wait of 55 s takes almost no real time.
  f.UseFakeClock();
  const std::string running = f.Blocked("gpu");
  ASSERT_TRUE(f.WaitState(running, "running"));

  struct Case {
    json timeout;
    int seconds;
  };
  // Values from 1 to 55 are used as given and others become the default of 30, so 56 gives 30 and
  // not 55. The null row stands for leaving the argument out.
  for (const Case& c : std::vector<Case>{{0, 30}, {56, 30}, {-1, 30}, {nullptr, 30}, {55, 55}, {1, 1}}) {
    json args = {{"jobId", running}};
    if (!c.timeout.is_null()) args["timeoutSeconds"] = c.timeout;
    const SystemTime before = f.clock.Now();
    auto r = f.Call("job_wait", args);
    ASSERT_TRUE(r) << r.error().text();
    // An exact comparison works because the clock moves only by what is slept. It proves that the
    // sleeps add up to the timeout, with no overrun from the last one.
    EXPECT_EQ(f.clock.Now() - before, std::chrono::seconds(c.seconds)) << args.dump();
    EXPECT_EQ((*r)["timedOut"], true);
    EXPECT_EQ((*r)["job"]["state"], "running");
    EXPECT_EQ((*r)["nextAction"]["tool"], "cx_compute__job_wait");
    // The suggested next wait is 30 s whatever this call used, even after a wait of 1 s.
    EXPECT_EQ((*r)["nextAction"]["arguments"], json({{"jobId", running}, {"timeoutSeconds", 30}}));
    EXPECT_EQ((*r)["nextAction"]["retryAfterSeconds"], 1);
  }
  // A finished job answers at once, without a time-out or next action.
  const std::string done = f.Finished();
  // The clock must not move at all: the job's state is looked at before the first sleep.
  const SystemTime before = f.clock.Now();
  auto finished = f.Call("job_wait", {{"jobId", done}, {"timeoutSeconds", 10}});
  ASSERT_TRUE(finished);
  EXPECT_EQ(f.clock.Now(), before);
  EXPECT_FALSE(finished->contains("timedOut"));
  EXPECT_FALSE(finished->contains("nextAction"));
  EXPECT_EQ((*finished)["job"]["state"], "succeeded");
  // Undecodable arguments are refused with the decoder's message attached.
  auto bad = f.Call("job_wait", {{"jobId", running}, {"timeoutSeconds", "x"}});
  EXPECT_EQ(computeToolsCodeOf(bad), "COMPUTE_INVALID_REQUEST");

  // A wait that sees its job finish answers the finished job.
  f.clock.sleeps = 0;
  f.clock.onSleep = [&](int n) {
    if (n != 5) return;
    for (auto& r : f.releases) *r = true;
    // Waits in real time until the job has ended, so the next look after this sleep must see the
    // final state. That makes the count of five below exact.
    EXPECT_TRUE(f.WaitState(running, "succeeded"));
  };
  auto ended = f.Call("job_wait", {{"jobId", running}});
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ((*ended)["job"]["state"], "succeeded");
  EXPECT_FALSE(ended->contains("timedOut"));
  EXPECT_EQ(f.clock.sleeps, 5);

  // The call's context ends the wait early with its error.
  const std::string blocked = f.Blocked("gpu2");
  ASSERT_TRUE(f.WaitState(blocked, "running"));
  std::stop_source stop;
  canvasConnectorCallContext ctx = f.Ctx();
  // The call's cancel token follows stop, which the hook sets off from inside the wait.
  ctx.cancel = CancelToken(stop.get_token());
  f.clock.sleeps = 0;
  f.clock.onSleep = [&](int n) {
    if (n == 3) stop.request_stop();
  };
  const SystemTime start = f.clock.Now();
  auto out = f.m->Call(ctx, "compute", "job_wait", EncodeJSON(json{{"jobId", blocked}, {"timeoutSeconds", 55}}, -1));
  ASSERT_FALSE(out);
  EXPECT_TRUE(isCancelled(out.error())) << out.error().text();
  // The third sleep is cut short without moving the clock, so the 400 ms come from the two full
  // sleeps of 200 ms before it.
  EXPECT_EQ(f.clock.Now() - start, 400ms);
  // The hook captures stop by reference, and stop is destroyed before the fixture, so the hook is
  // cleared while both still exist.
  f.clock.onSleep = nullptr;
}

TEST(ComputeTools, JobWaitBatch) {
  ComputeToolsFixture f;
  f.State(json::object());
  f.Make();
  f.UseFakeClock();
  const std::string a = f.Finished();
  const std::string b = f.Finished(true);
  // After trimming, " a" equals a, and the empty entry is dropped, so four entries become two jobs
  // in the order they were first named.
  auto r = f.Call("job_wait_batch", {{"jobIds", {" " + a, a, "", b}}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["jobIds"], json::array({a, b}));
  // The two flags say different things: complete means that every job has ended, and ok also needs
  // all of them to have succeeded. Here b failed, so complete is true and ok is false.
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["complete"], true);
  EXPECT_EQ((*r)["failed"], 1);
  EXPECT_FALSE(r->contains("nextAction"));
  EXPECT_FALSE(r->contains("timedOut"));
  EXPECT_DOUBLE_EQ((*r)["progress"].get<double>(), 0.5);

  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(f.Finished());
  std::vector<std::string> twice = fifty;
  // One hundred entries but fifty different ids: the limit counts jobs after duplicates are
  // removed, so this passes.
  twice.insert(twice.end(), fifty.begin(), fifty.end());
  auto ok = f.Call("job_wait_batch", {{"jobIds", twice}});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["jobs"].size(), 50u);
  EXPECT_EQ((*ok)["ok"], true);
  std::vector<std::string> many = fifty;
  // The 51st id names no job, yet the answer is about the count, so the size check comes before
  // the jobs are looked up.
  many.push_back("one-more");
  EXPECT_EQ(messageOf(f.Call("job_wait_batch", {{"jobIds", many}})), "jobIds 必须包含 1 到 50 个任务 ID");
  // Blank ids do not count, so this request holds no ids at all and gets the same text as one with
  // too many.
  EXPECT_EQ(messageOf(f.Call("job_wait_batch", {{"jobIds", {" ", ""}}})), "jobIds 必须包含 1 到 50 个任务 ID");
  EXPECT_EQ(messageOf(f.Call("job_wait_batch", {{"jobIds", "a"}})), "批量等待参数不是有效 JSON");
  EXPECT_EQ(messageOf(f.Call("job_wait_batch", {{"jobIds", {a, "nope"}}})), "批量任务中的 AI 算力任务不存在: nope");

  const std::string running = f.Blocked("gpu");
  ASSERT_TRUE(f.WaitState(running, "running"));
  const SystemTime before = f.clock.Now();
  // One finished and one running job: the wait goes on until all have ended, so it uses the full
  // three seconds.
  auto timed = f.Call("job_wait_batch", {{"jobIds", {a, running}}, {"timeoutSeconds", 3}});
  ASSERT_TRUE(timed);
  EXPECT_EQ(f.clock.Now() - before, 3s);
  EXPECT_EQ((*timed)["timedOut"], true);
  EXPECT_EQ((*timed)["complete"], false);
  // The next action repeats the whole list, finished job included, so the next answer again covers
  // the complete batch.
  EXPECT_EQ((*timed)["nextAction"],
            json({{"tool", "cx_compute__job_wait_batch"},
                  {"arguments", {{"jobIds", {a, running}}, {"timeoutSeconds", 30}}},
                  {"retryAfterSeconds", 1},
                  {"reason", "统一等待批量生成进度与本地工作区产物"}}));
}

// ---- Servers, templates and reads ----

struct ServerFixture : ComputeToolsFixture {
  // A server instance with templates, connected through the runtime factory.
  std::string Start(const json& routes, const json& bindings, const std::string& token = "") {
    if (auto why = fake.Start(dir, {{"routes", routes}}); !why.empty()) return why;
    State({{"compute-gpu1", {{"connectorId", "compute"}, {"alias", "gpu1"}, {"displayName", "GPU One"},
                             {"machineDescription", "the first"}, {"enabled", true}, {"serverUrl", url()},
                             {"credentialConfigured", !token.empty()},
                             {"computeConfig", {{"bindings", bindings}}}}},
           {"compute-gpu2", {{"connectorId", "compute"}, {"alias", "gpu2"}, {"enabled", true}, {"serverUrl", url()},
                             {"computeConfig", {{"bindings", {{"z", binding("z", true)}}}}}}}});
    Make();
    if (!token.empty()) {
      // Tokens do not go into the state file, which just notes that one is configured. The store
      // belongs to the manager, so this has to come after Make.
      EXPECT_TRUE(m->secureCredentials().SetToken("compute-gpu1", token));
    }
    return "";
  }
};

TEST(ComputeTools, ConnectStoresDiscoveryAndTheReadsAnswer) {
  ServerFixture f;
  const std::string token = "tok-secret-123456";
  json routes = computeToolsDiscoveryRoutes(3, 1);
  // This answer and the next both hold a "Shared" key with different content, to show how several
  // class types are merged.
  routes["GET /object_info/KSampler"] = {{"json", {{"KSampler", {{"v", 1}}}, {"Shared", {{"from", "first"}}}}}};
  // The route is written in its percent-encoded form, so it matches only if ";" and "," are
  // escaped on the way out. The answer also holds the token, to check that server data is cleaned.
  routes["GET /object_info/Save%3BImage%2C2"] = {{"json", {{"Shared", {{"from", "second"}, {"t", token}}}}}};
  routes["GET /models/a%3Bb%2Cc"] = {{"json", json::array({"x.ckpt"})}};
  // t2 is written before t1 to show that the listing sorts by id. t1 carries the token inside its
  // workflow, and "off" is the template that must stay hidden.
  json bindings = {{"t2", binding("t2", true)},
                   {"t1", binding("t1", true, json{{"1", {{"class_type", "Load"}, {"inputs", {{"key", token}}}}}})},
                   {"off", binding("off", false)}};
  REQUIRE_COMPONENT(f.Start(routes, bindings, token));
  auto& m = *f.m;
  // Before connecting no server is listed and the reads refuse it.
  EXPECT_EQ((*f.Call("server_list", json::object()))["servers"], json::array());
  EXPECT_EQ(computeToolsCodeOf(f.Call("template_read", {{"serverId", "compute-gpu1"}, {"templateId", "t1"}})),
            "COMPUTE_SERVER_UNAVAILABLE");

  // Kept to show that connecting servers does not change the version of the logical manifest,
  // whose tools stay the same.
  const uint64_t manifestBefore = m.manifests().at("compute").ManifestVersion;
  for (const char* id : {"compute-gpu1", "compute-gpu2"}) {
    auto connected = m.Connect(f.Ctx(), id);
    ASSERT_TRUE(connected.status) << connected.status.error().text();
  }
  // The discovery is stored, the bindings kept; the logical runtime is still ready.
  auto stored = canvasComputeInstanceConfigFromJSON(m.instances().at("compute-gpu1").ComputeConfig);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Discovery.ComfyUIVersion, "0.3.40");
  EXPECT_EQ(stored->Discovery.NodeTypes.size(), 3u);
  EXPECT_EQ(stored->Bindings.size(), 3u);
  EXPECT_EQ(m.runtime("compute")->Detail, "ComfyUI JSON 模板通用工具已就绪");
  EXPECT_EQ(m.runtime("compute")->State, "connected");
  EXPECT_TRUE(m.manifests().at("compute-gpu1").Tools.empty());
  EXPECT_EQ(m.manifests().at("compute").ManifestVersion, manifestBefore);

  auto servers = f.Call("server_list", json::object());
  ASSERT_TRUE(servers) << servers.error().text();
  // The count is two and not three because the disabled template is left out.
  EXPECT_EQ((*servers)["servers"][0],
            json({{"serverId", "compute-gpu1"}, {"name", "GPU One"}, {"description", "the first"}, {"templateCount", 2}}));
  EXPECT_EQ((*servers)["servers"].size(), 2u);
  // The agent summary and the tool must agree, so the server list built from a snapshot is
  // compared with the tool's answer.
  EXPECT_EQ(computeAgentServers(m.Snapshot()), (*servers)["servers"]);

  auto all = f.Call("template_list", json::object());
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> ids;
  for (const auto& t : (*all)["templates"]) ids.push_back(t["serverId"].get<std::string>() + "/" + t["templateId"].get<std::string>());
  // Ordered by server id and then by template id, without the disabled one.
  EXPECT_EQ(ids, (std::vector<std::string>{"compute-gpu1/t1", "compute-gpu1/t2", "compute-gpu2/z"}));
  EXPECT_EQ((*all)["templates"][0]["name"], "Name t1");
  auto one = f.Call("template_list", {{"serverId", "compute-gpu2"}});
  EXPECT_EQ((*one)["templates"].size(), 1u);
  // Another letter case passes the server check but matches no server.
  auto upper = f.Call("template_list", {{"serverId", "COMPUTE-GPU2"}});
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)["templates"], json::array());
  // A blank server id that is given counts as a wrong server and not as "all servers", which is
  // what leaving it out means. The logical id "compute" is no server either.
  EXPECT_EQ(computeToolsCodeOf(f.Call("template_list", {{"serverId", "  "}})), "COMPUTE_SERVER_UNAVAILABLE");
  EXPECT_EQ(computeToolsCodeOf(f.Call("template_list", {{"serverId", "compute"}})), "COMPUTE_SERVER_UNAVAILABLE");

  auto read = f.Call("template_read", {{"serverId", "compute-gpu1"}, {"templateId", "t1"}});
  ASSERT_TRUE(read) << read.error().text();
  // The stored workflow holds the real token, and the reader sees a placeholder in its place.
  EXPECT_EQ((*read)["workflow"]["1"]["inputs"]["key"], "{{token}}");
  EXPECT_EQ(EncodeJSON(*read, -1).find(token), std::string::npos);
  EXPECT_EQ((*read)["execution"], "修改本次副本后 workflow_run；上传文件后用返回的 filename 填写节点；原模板不会被修改");
  auto off = f.Call("template_read", {{"serverId", "compute-gpu1"}, {"templateId", "off"}});
  EXPECT_EQ(computeToolsCodeOf(off), "COMPUTE_TEMPLATE_DISABLED");
  EXPECT_EQ(messageOf(off), "模板不存在或未启用");

  // node_info: 65 class types fail before any request; a later answer's key wins.
  const size_t before = f.fake.Requests().size();
  // The same name 65 times is still too many: class types are counted as given, unlike job ids,
  // which are counted after duplicates are removed.
  std::vector<std::string> many(65, "KSampler");
  EXPECT_EQ(messageOf(f.Call("node_info", {{"serverId", "compute-gpu1"}, {"classTypes", many}})),
            "classTypes 必须包含 1 到 64 个节点类型");
  EXPECT_EQ(messageOf(f.Call("node_info", {{"serverId", "compute-gpu1"}, {"classTypes", json::array()}})),
            "classTypes 必须包含 1 到 64 个节点类型");
  EXPECT_EQ(messageOf(f.Call("node_info", {{"serverId", "compute-gpu1"}, {"classTypes", {"a/b"}}})), "节点类型无效");
  EXPECT_EQ(f.fake.Requests().size(), before);
  auto nodes = f.Call("node_info", {{"serverId", "compute-gpu1"}, {"classTypes", {"KSampler", "Save;Image,2"}}});
  ASSERT_TRUE(nodes) << nodes.error().text();
  // Both answers define "Shared". They are merged in the order of classTypes, so the second one's
  // value stays.
  EXPECT_EQ((*nodes)["nodes"]["Shared"]["from"], "second");
  EXPECT_EQ((*nodes)["nodes"]["Shared"]["t"], "{{token}}");
  EXPECT_EQ((*nodes)["nodes"]["KSampler"]["v"], 1);
  bool escaped = false;
  for (const auto& req : f.fake.Requests()) {
    // The class type went out as one path segment with ";" and "," percent-encoded.
    if (req["path"] == "/object_info/Save%3BImage%2C2") escaped = true;
  }
  EXPECT_TRUE(escaped);

  auto models = f.Call("models", {{"serverId", "compute-gpu1"}});
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)["items"], json::array({"checkpoints"}));
  // Without a category the tool lists the categories themselves and echoes an empty name.
  EXPECT_EQ((*models)["category"], "");
  auto category = f.Call("models", {{"serverId", "compute-gpu1"}, {"category", "a;b,c"}});
  ASSERT_TRUE(category) << category.error().text();
  EXPECT_EQ((*category)["items"], json::array({"x.ckpt"}));
  // The category becomes part of the request path, so ".." is refused like any other bad segment.
  EXPECT_EQ(messageOf(f.Call("models", {{"serverId", "compute-gpu1"}, {"category", ".."}})), "模型分类无效");

  // A disconnected server disappears from the summary and every tool refuses it.
  ASSERT_TRUE(m.Disconnect("compute-gpu2").status);
  EXPECT_EQ((*f.Call("server_list", json::object()))["servers"].size(), 1u);
  EXPECT_EQ(computeToolsCodeOf(f.Call("models", {{"serverId", "compute-gpu2"}})), "COMPUTE_SERVER_UNAVAILABLE");
  EXPECT_EQ(m.runtime("compute")->State, "connected");
}

TEST(ComputeTools, ServerInstancesCreateDeleteAndTest) {
  ComputeToolsFixture f;
  REQUIRE_COMPONENT(f.fake.Start(f.dir, {{"routes", computeToolsDiscoveryRoutes(900, 2)}}));
  // An instance of another connector, used below to show that the compute calls refuse it although
  // it exists.
  f.State({{"ssh-box", {{"connectorId", "ssh"}, {"host", "127.0.0.1"}}}});
  auto& m = f.Make();

  CanvasConnectorConfigRequest req;
  // The alias is trimmed and put in lower case, and the instance id is "compute-" plus the result.
  // With no display name given, the alias serves as the name.
  req.Alias = " GPU-Box ";
  auto created = m.CreateComputeInstance(req);
  ASSERT_TRUE(created.status) << created.status.error().text();
  auto inst = m.instances().at("compute-gpu-box");
  EXPECT_EQ(inst.DisplayName, "gpu-box");
  EXPECT_EQ(inst.ConnectionName, "gpu-box");
  // A new server starts disabled; further down, a successful connection test is what enables it.
  EXPECT_FALSE(inst.Enabled);
  EXPECT_EQ(m.runtime("compute-gpu-box")->State, "disconnected");
  ASSERT_NE(created.snapshot.find("compute-gpu-box"), nullptr);
  // The reserved name is compared after trimming and lower-casing, so no spelling of it gets
  // through.
  for (const char* alias : {"default", " Default ", "DEFAULT"}) {
    req.Alias = alias;
    auto refused = m.CreateComputeInstance(req);
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().code(), "CONNECTOR_ALIAS_CONFLICT");
    EXPECT_EQ(refused.status.error().message(), "AI 算力实例 alias 不能使用 default");
  }
  for (const char* alias : {"a b", "a.b", ""}) {
    req.Alias = alias;
    EXPECT_FALSE(m.CreateComputeInstance(req).status) << alias;
  }
  req.Alias = "gpu-box";
  req.DisplayName = "Other";
  auto twice = m.CreateComputeInstance(req);
  EXPECT_EQ(twice.status.error().message(), "AI 算力实例 alias 已存在");
  // The refused create must not have changed the existing instance's display name.
  EXPECT_EQ(m.instances().at("compute-gpu-box").DisplayName, "gpu-box");
  std::string cjk;
  // Sixty-four characters of three UTF-8 bytes each, 192 bytes in all. They are accepted, so the
  // limit counts characters and not bytes.
  for (int i = 0; i < 64; ++i) cjk += "算";
  req.Alias = "cjk";
  req.DisplayName = cjk;
  EXPECT_TRUE(m.CreateComputeInstance(req).status);
  req.Alias = "cjk2";
  req.DisplayName = cjk + "力";
  EXPECT_EQ(m.CreateComputeInstance(req).status.error().message(), "机器名不能超过 64 个字符");

  // A create with a server URL configures in the same call (the token to the store).
  req = {};
  req.Alias = "live";
  req.ServerURL = f.url();
  req.AccessToken = "tok-live-123456789";
  auto configured = m.CreateComputeInstance(req);
  ASSERT_TRUE(configured.status) << configured.status.error().text();
  EXPECT_EQ(m.instances().at("compute-live").ServerURL.rfind("http://127.0.0.1:", 0), 0u);
  // The instance records that a token exists, and the token itself is read back from the secret
  // store.
  EXPECT_TRUE(m.instances().at("compute-live").CredentialConfigured);
  EXPECT_TRUE(m.secureCredentials().GetToken("compute-live"));

  // Connection tests.
  for (const char* id : {"compute", "ssh-box", "nope", ""}) {
    auto r = m.TestComputeConnection(CancelToken(), id);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "ComfyUI 连接测试失败");
    EXPECT_EQ(r.Error, "该 Connector 不是物理 AI 算力实例");
    EXPECT_EQ(r.LatencyMS, 0);
  }
  json bindings = {{"a", binding("a", false)}, {"b", binding("b", true)},
                   {"c", binding("c", false, json{{"1", {{"inputs", json::object()}}}})}};
  {
    // Three bindings, one of them invalid; set directly as the templates would have stored them.
    CanvasComputeTemplate t;
    for (const auto& [id, b] : bindings.items()) {
      t.ID = id;
      t.Name = b["name"];
      // The templates are saved through the normal path first, which accepts valid workflows. The
      // workflow of c is then damaged in the file, because a save would refuse it.
      t.Workflow = kComputeToolsWorkflow;
      ASSERT_TRUE(m.SaveComputeTemplate("compute-live", t).status);
    }
    // Replace c's workflow with an invalid one through the state file and a new manager.
    (void)m.Close();
    auto state = ParseJSON(quarnel::testing::ReadFileOrEmpty(f.root + "/state.json")).value();
    state["instances"]["compute-live"]["computeConfig"]["bindings"]["c"]["workflow"] = {{"1", {{"inputs", json::object()}}}};
    WriteFileOrDie(f.root + "/state.json", state.dump());
    f.Make();
  }
  // The reference m points at the manager that Make has replaced, so the rest of the test goes
  // through a new one.
  auto& m2 = *f.m;
  const auto logsBefore = m2.instances().at("compute-live").Logs.size();
  // A failed save leaves the instance, its enabled flag and its log as they were.
  {
    const auto saved = m2.instances().at("compute-live");
    // A non-empty directory in place of state.json makes the save fail whatever rights the test
    // runs with; a read-only file would not stop root.
    std::filesystem::remove(f.root + "/state.json");
    std::filesystem::create_directories(f.root + "/state.json/blocker");
    auto failed = m2.TestComputeConnection(CancelToken(), "compute-live");
    EXPECT_FALSE(failed.Success);
    EXPECT_EQ(failed.Error, "保存 ComfyUI 发现结果失败");
    // Compares the whole instance, so the enabled flag, the log and the discovery are all covered.
    // None of them may change in memory when the save fails.
    EXPECT_EQ(m2.instances().at("compute-live"), saved);
    // Takes the obstacle away so that the following saves work again.
    std::filesystem::remove_all(f.root + "/state.json");
  }
  auto ok = m2.TestComputeConnection(CancelToken(), " Compute-Live ");
  ASSERT_TRUE(ok.Success) << ok.Error;
  EXPECT_EQ(ok.Message, "ComfyUI 连接成功");
  // Three templates are stored, but the node in c has no class_type, so two count as valid.
  EXPECT_EQ(ok.TemplatesValid, 2);
  EXPECT_EQ(ok.Discovery.Devices.size(), 2u);
  EXPECT_EQ(ok.Discovery.NodeTypes.size(), 900u);
  // Zero is allowed, because a request on the loopback interface can take less than a millisecond.
  EXPECT_GE(ok.LatencyMS, 0);
  auto live = m2.instances().at("compute-live");
  EXPECT_TRUE(live.Enabled);
  // Exactly one line is added: the test that could not be saved left none behind.
  ASSERT_EQ(live.Logs.size(), logsBefore + 1);
  EXPECT_NE(live.Logs.back().find("ComfyUI 连接测试成功：2 个设备，900 个节点"), std::string::npos) << live.Logs.back();
  EXPECT_EQ(canvasComputeInstanceConfigFromJSON(live.ComputeConfig)->Bindings.size(), 3u);
  // A test never connects the server.
  EXPECT_NE(m2.runtime("compute-live")->State, "connected");

  // A server that is down: the failure's text, the latency measured.
  req = {};
  req.Alias = "down";
  // A port that was free a moment ago, so the connection should find nobody listening.
  req.ServerURL = "http://127.0.0.1:" + std::to_string(mcp::testing::FreeLoopbackPort()) + "/";
  ASSERT_TRUE(m2.CreateComputeInstance(req).status);
  auto down = m2.TestComputeConnection(CancelToken(), "compute-down");
  EXPECT_FALSE(down.Success);
  EXPECT_EQ(down.Error, "无法读取 ComfyUI 系统状态");
  // A failed test does not enable the server.
  EXPECT_FALSE(m2.instances().at("compute-down").Enabled);

  // Deletes.
  for (const char* id : {"", "compute", " COMPUTE "}) {
    EXPECT_EQ(m2.DeleteComputeInstance(id).status.error().message(), "AI 算力逻辑连接器不能删除") << id;
  }
  EXPECT_EQ(m2.DeleteComputeInstance("ssh-box").status.error().message(), "未找到 AI 算力实例");
  // A job that names the server keeps it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Also registered with the fixture, so that the destructor releases the job if an assertion ends
  // the test early.
  f.releases.push_back(release);
  canvasConnectorJobMetadata meta;
  // This field is what ties the job to the server. The job itself runs under the connector
  // "compute", so a check by connector id would not find it.
  meta.ProviderInstanceID = "compute-live";
  auto job = m2.jobs().StartWithQueueMetadata(
      "compute", "compute-live", "queued",
      [release](const CancelToken& c, const canvasConnectorJobHandle&) {
        while (!*release && !c.Done()) c.Wait(5ms);
        return canvasConnectorJobResult{};
      },
      f.ctx, meta);
  auto inUse = m2.DeleteComputeInstance("compute-live");
  ASSERT_FALSE(inUse.status);
  EXPECT_EQ(inUse.status.error().code(), "COMPUTE_INSTANCE_IN_USE");
  EXPECT_EQ(inUse.status.error().message(), "该服务器仍有正在运行或恢复中的任务，暂不能删除");
  EXPECT_TRUE(m2.instances().contains("compute-live"));
  *release = true;
  // The job has to be over before the next delete, which would otherwise be refused as in use
  // before it reached the save being tested.
  ASSERT_TRUE(m2.jobs().WaitIdle(CancelToken::WithTimeout({}, 120s), "compute"));
  // A failed save still removes it from memory but keeps its token; the old file stays.
  const std::string oldState = quarnel::testing::ReadFileOrEmpty(f.root + "/state.json");
  std::filesystem::remove(f.root + "/state.json");
  std::filesystem::create_directories(f.root + "/state.json/blocker");
  auto unsaved = m2.DeleteComputeInstance("compute-live");
  // The call reports the failure although the instance is gone from memory. The token is kept
  // because the file on disk may still name the server, and a restart would then need it.
  EXPECT_FALSE(unsaved.status);
  EXPECT_FALSE(m2.instances().contains("compute-live"));
  EXPECT_TRUE(m2.secureCredentials().GetToken("compute-live"));
  std::filesystem::remove_all(f.root + "/state.json");
  WriteFileOrDie(f.root + "/state.json", oldState);
  // The next start brings it back from the old file, token and all; a delete that saves
  // removes the token too.
  (void)m2.Close();
  // Loads the restored file, which still lists compute-live. The secret directory is the same, so
  // its token is found again.
  f.Make();
  auto& m3 = *f.m;
  ASSERT_TRUE(m3.instances().contains("compute-live"));
  auto deleted = m3.DeleteComputeInstance("compute-live");
  ASSERT_TRUE(deleted.status) << deleted.status.error().text();
  EXPECT_FALSE(m3.instances().contains("compute-live"));
  // A delete that was saved leaves nothing behind: no instance, no runtime, no token and no entry
  // in the returned snapshot.
  EXPECT_FALSE(m3.runtime("compute-live"));
  EXPECT_FALSE(m3.secureCredentials().GetToken("compute-live"));
  EXPECT_EQ(deleted.snapshot.find("compute-live"), nullptr);
  (void)job;
}

TEST(ComputeTools, TemplatesSaveEnableDelete) {
  ComputeToolsFixture f;
  // compute-bad starts with a disabled template whose node has no class_type. It is planted
  // through the file and used below to test enabling an invalid workflow.
  f.State({{"compute-gpu1", {{"connectorId", "compute"}, {"alias", "gpu1"}}},
           {"ssh-box", {{"connectorId", "ssh"}, {"host", "127.0.0.1"}}},
           {"compute-bad", {{"connectorId", "compute"},
                            {"computeConfig", {{"bindings", {{"x", binding("x", false, {{"1", {{"inputs", json::object()}}}})}}}}}}}});
  auto& m = f.Make();
  CanvasComputeTemplate t;
  t.Name = "  Portrait  ";
  t.Description = " about ";
  t.Enabled = true;
  t.Workflow = kComputeToolsWorkflow;
  // The server id is trimmed and matched without regard to case, as in the connection test.
  auto saved = m.SaveComputeTemplate(" COMPUTE-GPU1 ", t);
  ASSERT_TRUE(saved.status) << saved.status.error().text();
  auto config = canvasComputeInstanceConfigFromJSON(m.instances().at("compute-gpu1").ComputeConfig);
  ASSERT_EQ(config->Bindings.size(), 1u);
  // The template was sent without an id, so the manager made one: "template-" and 32 hex digits.
  const std::string id = config->Bindings.begin()->first;
  const CanvasComputeTemplate stored = config->Bindings.begin()->second;
  EXPECT_TRUE(std::regex_match(id, std::regex("template-[0-9a-f]{32}"))) << id;
  EXPECT_EQ(stored.ID, id);
  EXPECT_EQ(stored.Name, "Portrait");
  EXPECT_EQ(stored.Description, "about");
  EXPECT_FALSE(stored.UpdatedAt.empty());
  // Saving again with that id replaces it.
  t.ID = id;
  t.Name = "Second";
  ASSERT_TRUE(m.SaveComputeTemplate("compute-gpu1", t).status);
  config = canvasComputeInstanceConfigFromJSON(m.instances().at("compute-gpu1").ComputeConfig);
  EXPECT_EQ(config->Bindings.size(), 1u);
  // Still one binding: a save with a known id replaces the template and adds none.
  EXPECT_EQ(config->Bindings.at(id).Name, "Second");
  // Persisted.
  EXPECT_NE(quarnel::testing::ReadFileOrEmpty(f.root + "/state.json").find("Second"), std::string::npos);

  struct Bad {
    std::string id, name, description;
  };
  // The long values are each one over the limit: 129 for the id, 241 for the name and 8001 for the
  // description. An id with a leading space is refused and not trimmed, while a name or
  // description is trimmed.
  const std::vector<Bad> bad = {{" lead", "n", ""},
                                {std::string(129, 'a'), "n", ""},
                                {"a/b", "n", ""},
                                {"a\nb", "n", ""},
                                {"ok", "   ", ""},
                                {"ok", std::string(241, 'n'), ""},
                                {"ok", "n", std::string(8001, 'd')}};
  for (const auto& b : bad) {
    CanvasComputeTemplate x = t;
    x.ID = b.id;
    x.Name = b.name;
    x.Description = b.description;
    auto r = m.SaveComputeTemplate("compute-gpu1", x);
    ASSERT_FALSE(r.status) << b.id;
    EXPECT_EQ(r.status.error().code(), "COMPUTE_TEMPLATE_INVALID") << b.id;
    EXPECT_EQ(r.status.error().message(), "模板名称、说明或 ID 无效");
  }
  CanvasComputeTemplate wide = t;
  // The three values sit exactly on the limits of 128, 240 and 8000, and all pass together.
  wide.ID = std::string(128, 'w');
  wide.Name = std::string(240, 'n');
  wide.Description = std::string(8000, 'd');
  EXPECT_TRUE(m.SaveComputeTemplate("compute-gpu1", wide).status);
  CanvasComputeTemplate editor = t;
  editor.ID = "editor";
  editor.Workflow = kEditorWorkflow;
  EXPECT_EQ(m.SaveComputeTemplate("compute-gpu1", editor).status.error().code(), "COMPUTE_UI_WORKFLOW");
  for (const char* server : {"compute", "ssh-box", "nope"}) {
    EXPECT_EQ(m.SaveComputeTemplate(server, t).status.error().message(), "未找到算力服务器") << server;
  }

  // Enable and disable.
  EXPECT_EQ(m.SetComputeTemplateEnabled("compute-gpu1", "missing", true).status.error().message(), "未找到工作流模板");
  EXPECT_EQ(m.SetComputeTemplateEnabled("compute", id, true).status.error().message(), "未找到工作流模板");
  // Template ids are compared exactly, so a leading space means not found, unlike the server id,
  // which is trimmed.
  EXPECT_EQ(m.SetComputeTemplateEnabled("compute-gpu1", " " + id, true).status.error().message(), "未找到工作流模板");
  ASSERT_TRUE(m.SetComputeTemplateEnabled("compute-gpu1", id, false).status);
  EXPECT_FALSE(canvasComputeInstanceConfigFromJSON(m.instances().at("compute-gpu1").ComputeConfig)->Bindings.at(id).Enabled);
  // Enabling checks the workflow and is refused here with the template left off. Disabling the
  // same template works, so a broken one can still be turned off.
  auto invalid = m.SetComputeTemplateEnabled("compute-bad", "x", true);
  EXPECT_FALSE(invalid.status);
  EXPECT_FALSE(canvasComputeInstanceConfigFromJSON(m.instances().at("compute-bad").ComputeConfig)->Bindings.at("x").Enabled);
  EXPECT_TRUE(m.SetComputeTemplateEnabled("compute-bad", "x", false).status);

  // A failed save answers the snapshot with the old templates, memory as before.
  const auto before = m.instances().at("compute-gpu1");
  // The same obstacle as in the server test: a non-empty directory at the state file's path makes
  // every save fail.
  std::filesystem::remove(f.root + "/state.json");
  std::filesystem::create_directories(f.root + "/state.json/blocker");
  CanvasComputeTemplate fresh = t;
  fresh.ID = "fresh";
  auto failed = m.SaveComputeTemplate("compute-gpu1", fresh);
  EXPECT_FALSE(failed.status);
  const CanvasConnector* item = failed.snapshot.find("compute-gpu1");
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->ComputeConfig["bindings"].contains("fresh"));
  // A failed template save or delete leaves memory as it was. This differs from deleting a whole
  // server, which goes from memory even if the save fails.
  EXPECT_EQ(m.instances().at("compute-gpu1"), before);
  EXPECT_FALSE(m.DeleteComputeTemplate("compute-gpu1", id).status);
  EXPECT_EQ(m.instances().at("compute-gpu1"), before);
  std::filesystem::remove_all(f.root + "/state.json");

  EXPECT_EQ(m.DeleteComputeTemplate("compute-gpu1", "missing").status.error().message(), "未找到工作流模板");
  ASSERT_TRUE(m.DeleteComputeTemplate("compute-gpu1", id).status);
  EXPECT_FALSE(canvasComputeInstanceConfigFromJSON(m.instances().at("compute-gpu1").ComputeConfig)->Bindings.contains(id));
}

json historyRecord(const std::string& id, const std::string& status, const std::string& at, const json& workflow) {
  // The prompt is an array with the run's id at index 1 and the workflow at index 2. Only a
  // success gets outputs, and created_at is left out when no time is given.
  json record = {{"prompt", json::array({1, id, workflow})},
                 {"outputs", status == "success" ? json{{"9", {{"images", json::array()}}}} : json::object()},
                 {"status", {{"status_str", status}, {"completed", status == "success"}, {"messages", json::array()}}}};
  if (!at.empty()) record["created_at"] = at;
  return record;
}

TEST(ComputeTools, RecentRunsAndImport) {
  ComputeToolsFixture f;
  const std::string t1 = "2026-03-01T10:00:00Z";
  const std::string t2 = "2026-03-02T10:00:00Z";
  // Six runs, of which three are usable. p-failed has an error status, p-run has not finished and
  // p-editor holds the editor format, so these three must be left out. p-a and p-b share one time,
  // which tests the tie.
  json history = {{"p-a", historyRecord("p-a", "success", t1, kComputeToolsWorkflow)},
                  {"p-b", historyRecord("p-b", "success", t1, kComputeToolsWorkflow)},
                  {"p-c", historyRecord("p-c", "success", t2, json{{"1", kComputeToolsWorkflow["1"]}})},
                  {"p-failed", historyRecord("p-failed", "error", t2, kComputeToolsWorkflow)},
                  {"p-editor", historyRecord("p-editor", "success", t2, kEditorWorkflow)},
                  {"p-run", historyRecord("p-run", "running", t2, kComputeToolsWorkflow)}};
  json routes = {{"GET /history", {{"json", history}}},
                 {"GET /history/p-a", {{"json", {{"p-a", history["p-a"]}}}}},
                 {"GET /history/p-run", {{"json", {{"p-run", history["p-run"]}}}}}};
  REQUIRE_COMPONENT(f.fake.Start(f.dir, {{"routes", routes}}));
  f.State({{"compute-gpu1", {{"connectorId", "compute"}, {"serverUrl", f.url()}}}});
  auto& m = f.Make();

  // Limits outside 1 to 50 fall back to 20, and the value goes to the server as max_items, so the
  // query shows which one was used.
  for (int limit : {0, 51, -1}) {
    auto runs = m.ListComputeRecentRuns(CancelToken(), "compute-gpu1", limit);
    ASSERT_TRUE(runs) << runs.error().text();
    EXPECT_EQ(f.fake.Requests().back()["query"], "max_items=20");
  }
  auto runs = m.ListComputeRecentRuns(CancelToken(), "compute-gpu1", 50);
  ASSERT_TRUE(runs);
  EXPECT_EQ(f.fake.Requests().back()["query"], "max_items=50");
  std::vector<std::string> ids;
  for (const auto& r : *runs) ids.push_back(r.PromptID);
  // Newest first. For equal times the larger id comes first, so p-b stands before p-a.
  EXPECT_EQ(ids, (std::vector<std::string>{"p-c", "p-b", "p-a"}));
  // p-c was built from a single node of the sample workflow, and p-b from the whole one with two.
  EXPECT_EQ((*runs)[0].NodeCount, 1);
  EXPECT_EQ((*runs)[1].NodeCount, 2);
  EXPECT_EQ((*runs)[1].Title, "ComfyUI 工作流");
  EXPECT_EQ((*runs)[1].CreatedAt.rfind("2026-03-01T10:00:00", 0), 0u);
  auto two = m.ListComputeRecentRuns(CancelToken(), "compute-gpu1", 2);
  // Three usable runs exist, so the answer is cut to the limit that was asked for.
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(m.ListComputeRecentRuns(CancelToken(), "compute", 20).error().message(), "默认算力服务器不存在");

  // A run id goes into the request path, so bad ones are refused up front; the unchanged request
  // count shows that none was sent.
  const size_t before = f.fake.Requests().size();
  for (const char* bad : {"a..b", "a/b", "", "a?b"}) {
    EXPECT_EQ(m.ImportComputeRecentRun(CancelToken(), "compute-gpu1", bad).error().message(), "运行记录标识无效") << bad;
  }
  EXPECT_EQ(f.fake.Requests().size(), before);
  // The record exists and is served, but its status is "running", so it gets the same answer as a
  // missing one.
  EXPECT_EQ(m.ImportComputeRecentRun(CancelToken(), "compute-gpu1", "p-run").error().message(),
            "运行记录不存在或尚未成功完成");
  const auto stateBefore = m.instances().at("compute-gpu1");
  auto imported = m.ImportComputeRecentRun(CancelToken(), "compute-gpu1", "p-a");
  ASSERT_TRUE(imported) << imported.error().text();
  // An import comes back disabled and with a new id.
  EXPECT_FALSE(imported->Template.Enabled);
  EXPECT_EQ(imported->Template.Name, "ComfyUI 工作流");
  EXPECT_EQ(imported->Template.Description, "从 ComfyUI 成功运行中导入。");
  EXPECT_EQ(imported->Template.Workflow, kComputeToolsWorkflow);
  EXPECT_TRUE(std::regex_match(imported->Template.ID, std::regex("template-[0-9a-f]{32}")));
  // The import gives the template to the caller and stores nothing; the instance is the same as
  // before.
  EXPECT_EQ(m.instances().at("compute-gpu1"), stateBefore);

  // A server that went away: offline.
  f.fake.SetRoutes({{"GET /history", {{"reset", true}}}});
  auto offline = m.ListComputeRecentRuns(CancelToken(), "compute-gpu1", 20);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().code(), "COMPUTE_SERVER_OFFLINE");
  f.fake.SetRoutes({{"GET /history", {{"status", 500}, {"json", {{"error", "x"}}}}}});
  EXPECT_EQ(m.ListComputeRecentRuns(CancelToken(), "compute-gpu1", 20).error().code(), "COMPUTE_HISTORY_UNAVAILABLE");
}

}  // namespace
}  // namespace quarnel::connectors
