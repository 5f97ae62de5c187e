// The compute tools through the official TypeScript SDK client on a real Canvas MCP server,
// against the stand-in ComfyUI server run as a child process: a server created, tested and
// connected, a template saved, calls approved by the user, outputs saved into the Canvas;
// and the compute rows of the Canvas service without a manager or without Full Access.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/server_test_peer.h"
#include "connectors/fake_comfyui.h"
#include "connector_mcp_fixture.h"
#include "mcp_test_server.h"
#include "port_holder.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using namespace std::chrono_literals;
using Peer = MCPServerTestPeer;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace cx = connectors;

// One SaveText node with the id "1". The template is saved with it, the scripted history repeats
// it as the prompt that ran, and template_read must give it back equal, so a change here reaches
// all three places.
const json kWorkflow = {{"1", {{"class_type", "SaveText"}, {"inputs", {{"text", "hi"}}}}}};

using ComputeMCPTest = ConnectorMCPTest;

// Two driver runs share one flow. The first starts an upload and a workflow and gets back jobs,
// and the second waits for those jobs by id. A third run repeats a job lookup once Full Access is
// gone.
TEST_F(ComputeMCPTest, SDKClientRunsAWorkflowThroughTheComputeTools) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  TempDir scratch;
  cx::FakeComfyUI fake;
  json objectInfo = {{"SaveText", {{"input", json::object()}}}};
  // The key p1 has to equal the prompt_id that POST /prompt answers below, because the job's
  // result is looked up at /history/p1. Its outputs name out.txt, which in turn is served by the
  // /view/out.txt route.
  json history = {{"p1",
                   {{"prompt", json::array({1, "p1", kWorkflow})},
                    {"outputs", {{"1", {{"text", json::array({{{"filename", "out.txt"}, {"subfolder", ""}, {"type", "output"}}})}}}}},
                    {"status", {{"status_str", "success"}, {"completed", true}, {"messages", json::array()}}}}}};
  json routes = {{"GET /system_stats", {{"json", {{"system", {{"comfyui_version", "0.3"}}}, {"devices", {{{"name", "cpu"}}}}}}}},
                 {"GET /models", {{"json", json::array()}}},
                 {"GET /object_info", {{"json", objectInfo}}},
                 {"POST /upload/image", {{"json", {{"name", "in.txt"}, {"subfolder", ""}, {"type", "input"}}}}},
                 {"POST /prompt", {{"json", {{"prompt_id", "p1"}, {"number", 1}}}}},
                 {"GET /history/p1", {{"json", history}}},
                 {"GET /view/out.txt", {{"text", "generated"}, {"headers", {{"Content-Type", "text/plain"}}}}}};
  START_FAKE(fake, scratch, json({{"routes", routes}}));

  auto created = service_->creation().CreateBlankProject({});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  // A project created without a root path of its own lives in the service's workspace directory,
  // so the path is taken from there. Both the input file and the check of the saved outputs depend
  // on it.
  const std::string root =
      created->rootPath.empty() ? *service_->directories().projectWorkspaceDir(created->id) : created->rootPath;
  // The upload call names this file only as in.txt, relative to the project root, so it must exist
  // there before the first run.
  WriteFileOrDie(root + "/in.txt", "input");

  auto* m = service_->connectorOps().ConnectorHub();
  ASSERT_NE(m, nullptr);
  // The alias gpu1 becomes the instance id compute-gpu1, which the calls below use.
  cx::CanvasConnectorConfigRequest req;
  req.Alias = "gpu1";
  req.DisplayName = "GPU One";
  req.ServerURL = fmt::format("http://127.0.0.1:{}/", fake.port());
  ASSERT_TRUE(m->CreateComputeInstance(req).status);
  auto tested = service_->connectorOps().TestComputeConnector(CancelToken(), "compute-gpu1");
  ASSERT_TRUE(tested.Success) << tested.Error;
  cx::CanvasComputeTemplate t;
  t.ID = "t1";
  t.Name = "Text";
  t.Workflow = kWorkflow;
  // Saving and enabling are separate steps. The template is saved under t1 first, since enabling
  // refers to it by that id.
  ASSERT_TRUE(service_->connectorOps().SaveComputeTemplate("compute-gpu1", t).status);
  ASSERT_TRUE(service_->connectorOps().SetComputeTemplateEnabled("compute-gpu1", "t1", true).status);
  auto connected = service_->connectorOps().ConnectConnector(CancelToken(), "compute-gpu1");
  ASSERT_TRUE(connected.status) << connected.status.error().text();
  ASSERT_TRUE(Peer::ensure(*service_));
  // The approver has to be at work before the first run, because the run returns only when its
  // calls have been answered and those calls wait for the user's approval.
  StartApprover();

  json first = run(json::array({
      {{"op", "listTools"}, {"client", "a"}},
      call("cx_compute__server_list", json::object()),
      call("cx_compute__template_read", {{"serverId", "compute-gpu1"}, {"templateId", "t1"}}),
      call("cx_compute__upload_file", {{"serverId", "compute-gpu1"}, {"path", "in.txt"}, {"idempotencyKey", "u1"}}),
      call("cx_compute__workflow_run", {{"serverId", "compute-gpu1"}, {"templateId", "t1"}, {"idempotencyKey", "r1"}}),
      call("a_compute", {{"action", "nope"}}),
  }));
  // Six steps give seven results, as entry 0 comes before the steps listed here. Step i is
  // therefore found at i + 1: the tool list at 1, server_list at 2, the upload at 4 and the bad
  // action at 6.
  ASSERT_EQ(first.size(), 7u);
  std::map<std::string, json> tools;
  for (const auto& tool : first[1]["tools"]) tools[tool["name"]] = tool;
  for (const char* action : {"server_list", "template_list", "template_read", "node_info", "models", "upload_file",
                             "workflow_run", "job_get", "job_list", "job_wait", "job_wait_batch", "job_cancel"}) {
    const std::string name = std::string("cx_compute__") + action;
    ASSERT_TRUE(tools.contains(name)) << name;
    EXPECT_EQ(tools[name]["title"], action);
    EXPECT_TRUE(HasPrefix(tools[name]["description"].get<std::string>(), "[AI Compute Connector] "));
  }
  ASSERT_TRUE(tools.contains("a_compute"));
  EXPECT_EQ(tools["a_compute"]["inputSchema"]["required"], json::array({"action"}));

  EXPECT_EQ(structured(first[2])["servers"][0]["serverId"], "compute-gpu1");
  EXPECT_EQ(structured(first[3])["workflow"], kWorkflow);
  // Both calls answer with a job instead of a finished result. Only the ids are kept from here,
  // and the second run waits on them.
  const json upload = structured(first[4]);
  const json runJob = structured(first[5]);
  ASSERT_TRUE(upload.contains("job")) << first[4].dump();
  ASSERT_TRUE(runJob.contains("job")) << first[5].dump();
  EXPECT_EQ(runJob["ok"], true);
  const json unknown = first[6]["result"];
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(unknown["structuredContent"]["error"]["code"], "CONNECTOR_TOOL_NOT_FOUND");
  EXPECT_EQ(unknown["structuredContent"]["error"]["message"],
            "未知的 AI 算力动作；请使用 get_work_context 返回的 compute actions");
  const int approvalsBefore = approved_;
  // The four cx_compute calls of the first run account for the lower bound of four.
  EXPECT_GE(approvalsBefore, 4);

  const std::string uploadID = upload["job"]["id"];
  const std::string runID = runJob["job"]["id"];
  json second = run(json::array({
      call("cx_compute__job_wait", {{"jobId", uploadID}, {"timeoutSeconds", 55}}),
      call("cx_compute__job_wait", {{"jobId", runID}, {"timeoutSeconds", 55}}),
      call("a_compute", {{"action", "cx_compute__job_get"}, {"arguments", {{"jobId", runID}}}}),
      call("a_compute", {{"action", "job_get"}, {"arguments", {{"jobId", runID}}}}),
      call("a_compute", {{"action", "job_get"}, {"arguments", "{\"jobId\":\"x\"}"}}),
  }), false);
  // Five calls plus the leading entry make six results, so the two waits are at 1 and 2 and the
  // bridge calls at 3 to 5.
  ASSERT_EQ(second.size(), 6u);
  const json uploaded = structured(second[1]);
  EXPECT_EQ(uploaded["job"]["state"], "succeeded") << second[1].dump();
  const json ran = structured(second[2]);
  ASSERT_EQ(ran["job"]["state"], "succeeded") << second[2].dump();
  // A job that has finished leaves the caller nothing further to do, so no next step is offered.
  EXPECT_FALSE(ran.contains("nextAction"));
  bool sawOutput = false;
  // Outputs are reported relative to the project root and must exist below it. The size test
  // before substr matters: for a path shorter than the seven characters of out.txt, the
  // subtraction would wrap round and substr would throw.
  for (const auto& out : ran["job"]["outputs"]) {
    const std::string path = out["path"];
    EXPECT_FALSE(HasPrefix(path, "/")) << path;
    EXPECT_TRUE(std::filesystem::exists(root + "/" + path)) << path;
    if (path.size() >= 7 && path.substr(path.size() - 7) == "out.txt") sawOutput = true;
  }
  EXPECT_TRUE(sawOutput) << ran.dump();
  // The bridge reaches the same job with or without the prefix.
  EXPECT_EQ(structured(second[3])["job"]["id"], runID);
  // The whole job is compared, not just its id, so the prefixed and the plain action name must
  // lead to the same answer.
  EXPECT_EQ(structured(second[4])["job"], structured(second[3])["job"]);
  // Arguments given as a text are refused by the bridge record's validation.
  EXPECT_EQ(second[5]["result"]["isError"], true) << second[5].dump();

  // Full Access withdrawn: the same call answers the connector failure.
  setFullAccess(false);
  json third = run(json::array({call("a_compute", {{"action", "cx_compute__job_get"}, {"arguments", {{"jobId", runID}}}}),
                                call("cx_compute__job_get", {{"jobId", runID}})}));
  ASSERT_EQ(third.size(), 3u);
  // Entry 1 is the bridge call and entry 2 the direct one; both must fail with the same code, as a
  // tool result and not as a protocol error.
  for (int i : {1, 2}) {
    EXPECT_EQ(third[i]["result"]["isError"], true) << third[i].dump();
    EXPECT_EQ(third[i]["result"]["structuredContent"]["error"]["code"], "FULL_ACCESS_REQUIRED");
  }
}

TEST_F(ComputeMCPTest, ServiceRowsWithoutFullAccessOrManager) {
  setFullAccess(false);
  // No compute-gpu1 was created here, yet the answer is about Full Access, so the permission is
  // checked before the instance is looked up.
  auto test = service_->connectorOps().TestComputeConnector(CancelToken(), "compute-gpu1");
  EXPECT_FALSE(test.Success);
  EXPECT_EQ(test.Message, "ComfyUI 连接测试失败");
  EXPECT_EQ(test.Error, "AI 算力连接器需要已确认的 Full Access 宿主权限");
  EXPECT_EQ(service_->connectorOps().ListComputeRecentRuns(CancelToken(), "compute-gpu1", 20).error().text(),
            "AI 算力连接器需要已确认的 Full Access 宿主权限");
  EXPECT_EQ(service_->connectorOps().ImportComputeRecentRun(CancelToken(), "compute-gpu1", "p1").error().text(),
            "AI 算力连接器需要已确认的 Full Access 宿主权限");
  // The template rows need no Full Access: they reach the manager.
  EXPECT_EQ(service_->connectorOps().DeleteComputeTemplate("compute-gpu1", "t").status.error().text(), "未找到工作流模板");

  // Full Access is still off at this point, but the answers change to the missing manager. The
  // manager is therefore checked before the permission, and swapping those checks would break the
  // expectations below.
  Peer::dropConnectorManager(*service_);
  EXPECT_EQ(service_->connectorOps().TestComputeConnector(CancelToken(), "x").Error, "Connector Manager 尚未初始化");
  // The three calls that change templates share one result shape: without a manager the status
  // fails and the snapshot that comes with it is empty.
  for (const auto& r : {service_->connectorOps().SaveComputeTemplate("x", {}),
                        service_->connectorOps().SetComputeTemplateEnabled("x", "t", true),
                        service_->connectorOps().DeleteComputeTemplate("x", "t")}) {
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), "Connector Manager 尚未初始化");
    EXPECT_TRUE(r.snapshot.Items.empty());
  }
  EXPECT_EQ(service_->connectorOps().ListComputeRecentRuns(CancelToken(), "x", 20).error().text(),
            "Connector Manager 尚未初始化");
  EXPECT_EQ(service_->connectorOps().ImportComputeRecentRun(CancelToken(), "x", "p").error().text(),
            "Connector Manager 尚未初始化");
}

}  // namespace
}  // namespace quarnel::canvas
