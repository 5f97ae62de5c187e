// The seven cloud model tools as the logical provider dispatches them, on a real connector
// manager with the recording loopback server as the service: listing and describing
// services, requests and saves started through the tools, and the job actions, whose waits
// run on a fake clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "cloud_manager_fixture.h"
#include "connectors/connector_error.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using CloudToolsTest = testing::CloudManagerTest;

const std::string kNoJob = "当前 Canvas 中没有这个任务";

class toolCaller {
 public:
  toolCaller(canvasConnectorManager& m, std::string root) : m_(m), root_(std::move(root)) {}

  Result<json> Call(std::string_view name, const json& args, const std::string& canvas = "canvas-1",
                    std::stop_token stop = {}) {
    auto rt = m_.runtime("cloudmodels");
    if (!rt || !rt->Client) return Fail("the logical provider is not connected");
    canvasConnectorCallContext ctx{CancelToken(stop), "",
                                   CanvasConnectorToolCallContext{canvas, "p1", "Project", root_}};
    auto called = rt->Client->CallTool(ctx, name, args.is_null() ? "" : args.dump());
    if (!called) return Fail(called.error());
    EXPECT_FALSE(called->value("isError", false));
    // The text content is the structured content as indented JSON text.
    const std::string text = (*called)["content"][0]["text"];
    EXPECT_NE(text.find("\n  \""), std::string::npos) << text;
    EXPECT_EQ(json::parse(text), (*called)["structuredContent"]);
    return (*called)["structuredContent"];
  }
  std::string Error(std::string_view name, const json& args, const std::string& canvas = "canvas-1") {
    auto called = Call(name, args, canvas);
    EXPECT_FALSE(called) << name << " " << args.dump();
    return called ? "" : called.error().text();
  }

 private:
  canvasConnectorManager& m_;
  std::string root_;
};

TEST_F(CloudToolsTest, ServicesRequestsSavesAndRefusals) {
  auto& m = Make();
  Ready(m, {BodyURL(R"({"text":"hello"})", "application/json"), server_.URL("/status/500")});
  CanvasConnectorConfigRequest idle;
  idle.Alias = "idle";
  ASSERT_TRUE(m.CreateCloudInstance(idle).status);
  toolCaller t(m, project_);

  auto list = t.Call("service_list", json::object());
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, json::parse(R"({"services":[{"serviceId":"cloudmodels-main","name":"main",
      "description":"根据官方调用示例使用此云端服务","tool":"cx_cloudmodels__service_describe","requestCount":2}]})"));

  auto described = t.Call("service_describe", {{"serviceId", "cloudmodels-main"}});
  ASSERT_TRUE(described) << described.error().text();
  EXPECT_EQ((*described)["serviceId"], "cloudmodels-main");
  EXPECT_EQ((*described)["name"], "main");
  EXPECT_EQ((*described)["description"], "");
  EXPECT_EQ((*described)["examples"].size(), 2u);
  EXPECT_EQ((*described)["lifecycle"],
            "Each request job tracks one HTTP request. Use the query example for remote progress; save_output writes "
            "the final artifact. Never execute cURL text or reveal credentials.");
  // The token never reaches the agent: the examples hold its placeholder.
  EXPECT_EQ(described->dump().find(kToken), std::string::npos);
  EXPECT_NE((*described)["examples"].dump().find("{{token}}"), std::string::npos);

  struct Refusal {
    std::string name;
    json args;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {"service_describe", {{"serviceId", "cloudmodels-idle"}}, "请使用 service_list 中已连接服务的准确 serviceId"},
      {"service_describe", {{"serviceId", " cloudmodels-main"}}, "请使用 service_list 中已连接服务的准确 serviceId"},
      {"service_describe", {{"serviceId", "cloudmodels"}}, "请使用 service_list 中已连接服务的准确 serviceId"},
      {"service_describe", {{"serviceId", 5}}, "json: cannot unmarshal number into field serviceId of type string"},
      {"service_describe", json::array(), "json: cannot unmarshal array into the tool arguments object"},
      {"cx_cloudmodels__service_list", json::object(), "云端服务工具不存在"},
      {"Service_List", json::object(), "云端服务工具不存在"},
      {"", json::object(), "云端服务工具不存在"},
      {"job_get", {{"jobId", "nothing"}}, kNoJob},
      {"job_wait", {{"jobId", "x"}, {"timeoutSeconds", 1.5}},
       "json: cannot unmarshal number into field timeoutSeconds of type int"},
  };
  for (const auto& r : refusals) EXPECT_EQ(t.Error(r.name, r.args), r.want) << r.name << " " << r.args.dump();

  // Without the project of the call.
  canvasConnectorCallContext bare{CancelToken(), "", std::nullopt};
  auto noProject = m.runtime("cloudmodels")->Client->CallTool(bare, "service_list", "{}");
  ASSERT_FALSE(noProject);
  auto record = asCanvasConnectorError(noProject.error());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Code, "CANVAS_PROJECT_REQUIRED");
  EXPECT_EQ(noProject.error().message(), "当前没有打开的 Canvas 项目");

  // A request, and the same request again: the earlier job, finished, without nextAction.
  // The key is kept as passed and compared trimmed.
  const json requestArgs = {{"serviceId", "cloudmodels-main"}, {"exampleId", "request-1"}, {"idempotencyKey", " r1 "}};
  auto requested = t.Call("request", requestArgs);
  ASSERT_TRUE(requested) << requested.error().text();
  const std::string jobID = (*requested)["job"]["id"];
  ASSERT_TRUE(m.jobs().WaitIdle(CancelToken().WithTimeout(240s), "cloudmodels"));
  json trimmed = requestArgs;
  trimmed["idempotencyKey"] = "r1";
  auto replay = t.Call("request", trimmed);
  ASSERT_TRUE(replay);
  EXPECT_EQ((*replay)["job"]["id"], jobID);
  EXPECT_EQ((*replay)["job"]["state"], "succeeded");
  EXPECT_EQ((*replay)["ok"], true);
  EXPECT_FALSE(replay->contains("nextAction"));
  EXPECT_FALSE(replay->contains("timedOut"));
  // A refused start makes no job.
  EXPECT_EQ(t.Error("request", {{"serviceId", "cloudmodels-idle"}, {"exampleId", "request-1"}, {"idempotencyKey", "r2"}}),
            "请使用 service_list 中已连接服务的准确 serviceId");

  // A failed job is no failure of the call: "ok" false and the job's error.
  auto failing = t.Call("request", {{"serviceId", "cloudmodels-main"}, {"exampleId", "request-2"}, {"idempotencyKey", "r3"}});
  ASSERT_TRUE(failing);
  ASSERT_TRUE(m.jobs().WaitIdle(CancelToken().WithTimeout(240s), "cloudmodels"));
  auto failed = t.Call("job_get", {{"jobId", (*failing)["job"]["id"]}});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["ok"], false);
  EXPECT_TRUE((*failed)["job"].contains("error"));

  // save_output through the tool writes the product into the Canvas.
  auto saving = t.Call("save_output", {{"sourceJobId", jobID}, {"pointer", "/text"}, {"encoding", "text"},
                                       {"path", "out/hello.txt"}, {"idempotencyKey", "s1"}});
  ASSERT_TRUE(saving) << saving.error().text();
  ASSERT_TRUE(m.jobs().WaitIdle(CancelToken().WithTimeout(240s), "cloudmodels"));
  auto saved = t.Call("job_get", {{"jobId", (*saving)["job"]["id"]}});
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["job"]["state"], "succeeded") << saved->dump();
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(project_ + "/out/hello.txt"), "hello");
  EXPECT_EQ(t.Error("save_output", {{"sourceJobId", jobID}, {"pointer", "/text"}, {"encoding", "rot13"},
                                    {"path", "out/other.txt"}, {"idempotencyKey", "s2"}}),
            "不支持的保存编码");
  EXPECT_EQ(t.Error("save_output", {{"sourceJobId", jobID}, {"path", 1.5}}),
            "json: cannot unmarshal number into field path of type string");

  // Another Canvas sees none of these jobs.
  EXPECT_EQ(t.Error("job_get", {{"jobId", jobID}}, "canvas-2"), kNoJob);
  EXPECT_EQ(t.Error("job_cancel", {{"jobId", jobID}}, "canvas-2"), kNoJob);

  // A service instance publishes nothing of its own.
  canvasConnectorCallContext ctx{CancelToken(), "", CanvasConnectorToolCallContext{"canvas-1", "p1", "P", project_}};
  auto physical = m.runtime("cloudmodels-main")->Client->CallTool(ctx, "service_list", "{}");
  ASSERT_FALSE(physical);
  EXPECT_EQ(physical.error().text(), "物理服务不直接暴露 Agent 工具");
}

// Moves the fake clock one tick each time the call begins a sleep, until it returns; the
// time moved.
template <typename Done>
Duration advanceUntil(FakeClock& clock, int64_t sleepsBefore, Done done) {
  Duration moved{};
  int64_t seen = sleepsBefore;
  while (!done()) {
    const int64_t started = clock.SleepsStarted();
    if (started == seen) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    seen = started;
    clock.Advance(100ms);
    moved += 100ms;
  }
  return moved;
}

TEST_F(CloudToolsTest, JobActionsWaitOnTheManagersClock) {
  FakeClock clock(SystemTime{} + 1000h);
  clock_ = &clock;
  auto& m = Make();
  const std::string gate = dir_.Sub("gate");
  Ready(m, {server_.URL("/wait?file=" + net::QueryEscape(gate)), BodyURL("{}", "application/json")});
  toolCaller t(m, project_);

  auto blocker = t.Call("request", {{"serviceId", "cloudmodels-main"}, {"exampleId", "request-1"}, {"idempotencyKey", "b"}});
  ASSERT_TRUE(blocker) << blocker.error().text();
  const std::string blockerID = (*blocker)["job"]["id"];
  for (int i = 0; i < 24000 && RequestsTo("/wait").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(RequestsTo("/wait").empty());
  // The service sends one request at a time: the next one queues.
  auto queued = t.Call("request", {{"serviceId", "cloudmodels-main"}, {"exampleId", "request-2"}, {"idempotencyKey", "q"}});
  ASSERT_TRUE(queued);
  const std::string queuedID = (*queued)["job"]["id"];

  auto got = t.Call("job_get", {{"jobId", queuedID}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["job"]["state"], "queued");
  EXPECT_EQ((*got)["nextAction"],
            json({{"tool", "cx_cloudmodels__job_wait"}, {"arguments", {{"jobId", queuedID}, {"timeoutSeconds", 30}}}}));
  EXPECT_FALSE(got->contains("timedOut"));

  // The wait's bound: 30 s below one second or when absent, at most 60 s.
  struct Bound {
    json timeout;
    Duration want;
  };
  const std::vector<Bound> bounds = {{nullptr, 30s}, {0, 30s}, {-4, 30s}, {7, 7s}, {60, 60s}, {61, 60s}, {9000, 60s}};
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.timeout.dump());
    json args = {{"jobId", queuedID}};
    if (!b.timeout.is_null()) args["timeoutSeconds"] = b.timeout;
    std::atomic<bool> done{false};
    Result<json> waited = Fail("not called");
    const int64_t before = clock.SleepsStarted();
    std::thread caller([&] {
      waited = t.Call("job_wait", args);
      done = true;
    });
    const Duration moved = advanceUntil(clock, before, [&] { return done.load(); });
    caller.join();
    ASSERT_TRUE(waited) << waited.error().text();
    EXPECT_EQ(moved, b.want);
    EXPECT_EQ((*waited)["timedOut"], true);
    EXPECT_EQ((*waited)["job"]["state"], "queued");
    EXPECT_TRUE(waited->contains("nextAction"));
  }

  // The caller's context ends the wait with its error.
  {
    std::stop_source stop;
    Result<json> waited = Fail("not called");
    const int64_t before = clock.SleepsStarted();
    std::thread caller([&] { waited = t.Call("job_wait", {{"jobId", queuedID}}, "canvas-1", stop.get_token()); });
    while (clock.SleepsStarted() == before) std::this_thread::sleep_for(100us);
    stop.request_stop();
    caller.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), "context canceled");
  }

  // Canceling the queued job answers it canceled, without nextAction.
  auto canceled = t.Call("job_cancel", {{"jobId", queuedID}});
  ASSERT_TRUE(canceled);
  EXPECT_EQ((*canceled)["job"]["state"], "canceled");
  EXPECT_FALSE(canceled->contains("nextAction"));

  // A job that ends during the wait is answered as ended, not timed out.
  {
    std::atomic<bool> done{false};
    Result<json> waited = Fail("not called");
    const int64_t before = clock.SleepsStarted();
    std::thread caller([&] {
      waited = t.Call("job_wait", {{"jobId", blockerID}, {"timeoutSeconds", 5}});
      done = true;
    });
    while (clock.SleepsStarted() == before) std::this_thread::sleep_for(100us);
    quarnel::testing::WriteFileOrDie(gate, "");
    ASSERT_TRUE(m.jobs().WaitIdle(CancelToken().WithTimeout(240s), "cloudmodels"));
    advanceUntil(clock, clock.SleepsStarted() - 1, [&] { return done.load(); });
    caller.join();
    ASSERT_TRUE(waited) << waited.error().text();
    EXPECT_EQ((*waited)["job"]["state"], "succeeded");
    EXPECT_FALSE(waited->contains("timedOut"));
    EXPECT_FALSE(waited->contains("nextAction"));
  }
  // On a finished job the wait answers at once, without moving the clock.
  auto finished = t.Call("job_wait", {{"jobId", blockerID}, {"timeoutSeconds", 60}});
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["job"]["state"], "succeeded");
  EXPECT_FALSE(finished->contains("timedOut"));
  auto cancelFinished = t.Call("job_cancel", {{"jobId", blockerID}});
  ASSERT_TRUE(cancelFinished);
  EXPECT_EQ((*cancelFinished)["job"]["state"], "succeeded");
}

}  // namespace
}  // namespace quarnel::connectors
