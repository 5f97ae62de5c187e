// The cloud model bridge a_cloudmodels through the official TypeScript SDK client on a real
// Canvas MCP server, with the recording loopback server as the cloud service: the bridge's
// refusals, a request and a saved product, Full Access withdrawn; and the instance rows of the
// Canvas service.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "base/encoding.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "connector_mcp_fixture.h"
#include "connectors/cloud/cloud_service.h"
#include "connectors/cloud/cloud_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace std::chrono_literals;
using Peer = MCPServerTestPeer;
using quarnel::testing::TempDir;
namespace cx = connectors;

using CloudMCPTest = ConnectorMCPTest;

// Compared in full with the description the SDK client receives, so a changed wording in the
// bridge has to be changed here too.
const std::string kDescription =
    "云端模型通用入口。先 service_list，再 service_describe 读取脱敏的官方 cURL 示例。AI 按示例构造 request；job_wait "
    "仅等待一次 HTTP 请求完成，远端任务需显式调用查询示例。使用 save_output 保存返回的文件或文本到当前 Canvas。action: "
    "service_list, service_describe, request, save_output, job_get, job_wait, job_cancel。不要直接执行 cURL。";

// The steps build on each other: list the bridge with no service, set one up, send a request, save
// its output, then withdraw access and delete the service. The runs are separate because a later
// one needs a job id taken from the answers of an earlier one.
TEST_F(CloudMCPTest, SDKClientRequestsAndSavesAProductThroughTheBridge) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  QUARNEL_REQUIRE_PROGRAM("python3");
  TempDir scratch;
  cx::testing::EchoServer server;
  ASSERT_EQ(server.Start(scratch.Sub("record.jsonl")), "");

  auto created = service_->creation().CreateBlankProject({});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  // The created project may come back without a root path; the workspace folder is then looked up
  // by id, so that the saved file can be read from disk later.
  const std::string root =
      created->rootPath.empty() ? *service_->directories().projectWorkspaceDir(created->id) : created->rootPath;
  ASSERT_TRUE(Peer::ensure(*service_));
  StartApprover();

  // No ready service: the logical instance has no tools, so the gate finds none.
  json before = run(json::array({
      {{"op", "listTools"}, {"client", "a"}},
      call("a_cloudmodels", {{"action", "service_list"}}),
      call("a_cloudmodels", {{"action", "Service_List"}}),
      call("a_cloudmodels", {{"action", "cx_cloudmodels__service_list"}}),
  }));
  // The answers hold one entry more than the steps sent, with the steps' own answers starting at
  // index 1. Four steps give five entries, and before[1] is the tool list.
  ASSERT_EQ(before.size(), 5u);
  std::map<std::string, json> tools;
  for (const auto& tool : before[1]["tools"]) tools[tool["name"]] = tool;
  ASSERT_TRUE(tools.contains("a_cloudmodels"));
  const json& bridge = tools["a_cloudmodels"];
  EXPECT_EQ(bridge["description"], kDescription);
  // The size counts UTF-8 bytes, not characters, so a Chinese character adds three.
  EXPECT_EQ(kDescription.size(), 407u);
  EXPECT_FALSE(bridge.contains("outputSchema"));
  EXPECT_FALSE(bridge.contains("title"));
  EXPECT_EQ(bridge["inputSchema"]["required"], json::array({"action"}));
  EXPECT_EQ(bridge["inputSchema"]["properties"]["arguments"]["type"], "object");
  const json none = before[2]["result"];
  EXPECT_EQ(none["isError"], true) << none.dump();
  EXPECT_EQ(none["structuredContent"]["error"]["code"], "CONNECTOR_TOOL_NOT_FOUND") << none.dump();
  EXPECT_EQ(none["structuredContent"]["error"]["message"], "Connector 工具不存在、未启用或当前权限不允许调用")
      << none.dump();
  // Action names match exactly: neither another letter case nor the prefixed form is accepted.
  // Both share the code of the missing tool above, so the message is what tells an unknown action
  // from a known one without a ready service.
  for (int i : {3, 4}) {
    const json refused = before[i]["result"];
    EXPECT_EQ(refused["isError"], true);
    EXPECT_EQ(refused["structuredContent"]["error"]["code"], "CONNECTOR_TOOL_NOT_FOUND");
    EXPECT_EQ(refused["structuredContent"]["error"]["message"], "未知的云端服务动作");
  }

  // A service made through the interface's rows, whose one example answers a text product.
  cx::CanvasConnectorConfigRequest alias;
  // The alias becomes the end of the instance id, so "main" under "cloudmodels" is addressed as
  // "cloudmodels-main" from here on.
  alias.Alias = "main";
  auto made = service_->connectorOps().CreateConnectorInstance("cloudmodels", alias);
  ASSERT_TRUE(made.status) << made.status.error().text();
  cx::CanvasCloudConfigRequest config;
  config.InstanceID = "cloudmodels-main";
  // The URL itself tells the loopback server what to answer: a content type and a Base64 body. The
  // Base64 text is query-escaped because it may hold "+", "/" or "=", which would not survive in a
  // query as they are. The token stays a placeholder in the example and is supplied separately in
  // the config.
  config.Instructions = "curl '" +
                        server.URL("/body?type=application%2Fjson&b64=" +
                                   net::QueryEscape(Base64Encode(R"({"text":"hello from the cloud"})"))) +
                        "' -H 'Authorization: Bearer {{token}}'\n";
  config.Token = "bridge-test-token";
  auto saved = service_->connectorOps().SaveCloudConfig(config);
  ASSERT_TRUE(saved.status) << saved.status.error().text();
  // Saving the config comes before connecting, and the bridge calls that expect the service to be
  // listed come after both.
  auto connected = service_->connectorOps().ConnectConnector(CancelToken(), "cloudmodels-main");
  ASSERT_TRUE(connected.status) << connected.status.error().text();

  json first = run(json::array({
      call("a_cloudmodels", {{"action", "service_list"}}),
      call("a_cloudmodels", {{"action", "service_describe"}, {"arguments", {{"serviceId", "cloudmodels-main"}}}}),
      call("a_cloudmodels", {{"action", "request"},
                             {"arguments", {{"serviceId", "cloudmodels-main"}, {"exampleId", "request-1"},
                                            {"idempotencyKey", "r1"}}}}),
  }));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(structured(first[1])["services"][0]["serviceId"], "cloudmodels-main") << first[1].dump();
  const json described = structured(first[2]);
  EXPECT_EQ(described["examples"].size(), 1u);
  // The whole answer is searched as text, so the token may not appear in any field of the
  // description, the example included.
  EXPECT_EQ(described.dump().find("bridge-test-token"), std::string::npos);
  const json requested = structured(first[3]);
  ASSERT_TRUE(requested.contains("job")) << first[3].dump();
  // The request answers with a job rather than the product, and this id ties the wait and the save
  // below to it.
  const std::string requestID = requested["job"]["id"];

  // The wait stands before the save in the same run, so the source job has finished when its
  // output is read. The pointer "/text" picks the string "hello from the cloud" out of the JSON
  // answer, and that string, not the JSON around it, goes into the file.
  json second = run(json::array({
      call("a_cloudmodels", {{"action", "job_wait"}, {"arguments", {{"jobId", requestID}, {"timeoutSeconds", 60}}}}),
      call("a_cloudmodels", {{"action", "save_output"},
                             {"arguments", {{"sourceJobId", requestID}, {"pointer", "/text"}, {"encoding", "text"},
                                            {"path", "cloud/hello.txt"}, {"idempotencyKey", "s1"}}}}),
  }));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(structured(second[1])["job"]["state"], "succeeded") << second[1].dump();
  const json saving = structured(second[2]);
  ASSERT_TRUE(saving.contains("job")) << second[2].dump();
  const std::string saveID = saving["job"]["id"];

  // Saving is a job of its own, so the file is read only after this second wait reports success.
  json third = run(json::array({
      call("a_cloudmodels", {{"action", "job_wait"}, {"arguments", {{"jobId", saveID}, {"timeoutSeconds", 60}}}}),
  }));
  ASSERT_EQ(third.size(), 2u);
  const json done = structured(third[1]);
  EXPECT_EQ(done["job"]["state"], "succeeded") << third[1].dump();
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(root + "/cloud/hello.txt"), "hello from the cloud");
  // Six bridge calls have been made since the service was connected; the check sets a lower bound
  // and not an exact count.
  EXPECT_GE(approved_.load(), 5);

  // Full Access withdrawn: the bridge answers the gate's refusal as a failure result.
  setFullAccess(false);
  // The job asked for exists and has succeeded, so the refusal can't come from an unknown id.
  json fourth = run(json::array({call("a_cloudmodels", {{"action", "job_get"}, {"arguments", {{"jobId", saveID}}}})}));
  ASSERT_EQ(fourth.size(), 2u);
  EXPECT_EQ(fourth[1]["result"]["isError"], true);
  EXPECT_EQ(fourth[1]["result"]["structuredContent"]["error"]["code"], "FULL_ACCESS_REQUIRED") << fourth[1].dump();

  // The delete row reaches the cloud family.
  auto deleted = service_->connectorOps().DeleteConnectorInstance("cloudmodels-main");
  ASSERT_TRUE(deleted.status) << deleted.status.error().text();
  // The returned snapshot already reflects the deletion, so no second listing is needed to see
  // that the instance is gone.
  EXPECT_EQ(deleted.snapshot.find("cloudmodels-main"), nullptr);
}

// With the manager dropped, both rows must answer with an error status and an empty snapshot
// instead of reaching for a manager that isn't there.
TEST_F(CloudMCPTest, InstanceRowsWithoutAManager) {
  Peer::dropConnectorManager(*service_);
  cx::CanvasConnectorConfigRequest alias;
  alias.Alias = "main";
  for (const auto& r : {service_->connectorOps().CreateConnectorInstance("cloudmodels", alias),
                        service_->connectorOps().DeleteConnectorInstance("cloudmodels-main")}) {
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), "Connector Manager 尚未初始化");
    EXPECT_TRUE(r.snapshot.Items.empty());
  }
}

}  // namespace
}  // namespace quarnel::canvas
