// The interface's connector operations on the Canvas service: the Full Access rows, the
// forwards' snapshots, the registry address from the cloud API, and an install command that
// runs as a real child process through the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas_tools/mcp_error.h"
#include "client_test_support.h"
#include "connectors/connector_error.h"
#include "port_holder.h"
#include "server_test_peer.h"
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

class CountingClient final : public cx::canvasConnectorRuntimeClient {
 public:
  explicit CountingClient(std::atomic<int>* closes) : closes_(closes) {}
  Result<json> CallTool(const cx::canvasConnectorCallContext&, std::string_view, std::string_view) override {
    return json::object();
  }
  Status Close() override {
    ++*closes_;
    return Ok();
  }
  Result<cx::CanvasConnectorToolList> ListTools(const cx::canvasConnectorCallContext&) override {
    return cx::CanvasConnectorToolList{};
  }

 private:
  std::atomic<int>* closes_;
};

class ConnectorOperationsTest : public ::testing::Test {
 protected:
  ConnectorOperationsTest() : homeEnv_("HOME", home_.path()) {}
  ~ConnectorOperationsTest() override {
    if (service_) (void)service_->Close();
  }
  void Make(const json& registry) {
    const std::string root = home_.Sub("base") + "/canvas/connectors";
    WriteFileOrDie(root + "/registry/catalog.json", json{{"schemaVersion", 2}, {"items", registry}}.dump());
    auto made = NewCanvasService(home_.Sub("base"), &sink_, CanvasServiceOptions{});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    service_ = std::move(*made);
    Peer::setDefaultPort(*service_, mcp::testing::FreeLoopbackPort());
  }
  void SetFullAccess(bool on) {
    Peer::configure(*service_, [&](mcp::CanvasMCPConfig& c) {
      c.PermissionLevel = on ? 6 : 5;
      c.FullAccessConfirmed = on;
      c.FullAccessConsentVersion = on ? 2 : 0;
      c.FullAccessConfirmedAt = on ? FormatRFC3339(SystemClock().Now()) : "";
    });
  }

  TempDir home_;
  ScopedEnv homeEnv_;
  RecordingSink sink_;
  std::unique_ptr<CanvasService> service_;
};

json addon(const std::string& id, const json& command) {
  return {{"id", id}, {"name", "Addon " + id}, {"enabled", true}, {"transport", "stdio"}, {"command", "/bin/true"},
          {"installStrategy", "command"}, {"installCommand", command}, {"rolloutPercentage", 100}};
}

TEST_F(ConnectorOperationsTest, FullAccessRows) {
  Make(json::array({addon("addon", {"/bin/true"})}));
  SetFullAccess(false);
  auto* m = service_->ConnectorHub();
  ASSERT_NE(m, nullptr);
  std::atomic<int> closes{0};
  ASSERT_TRUE(m->attachRuntimeClientForTest("addon", std::make_shared<CountingClient>(&closes)));

  auto connect = service_->ConnectConnector(CancelToken(), " Addon ");
  ASSERT_FALSE(connect.status);
  auto record = canvas_tools::asCanvasMCPError(connect.status.error());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ErrorCode, "FULL_ACCESS_REQUIRED");
  EXPECT_EQ(record->Message, "连接器需要已确认的 Full Access 宿主权限");
  EXPECT_EQ(record->FailedPath, "Addon");
  EXPECT_FALSE(record->Retryable);
  // The full list (with the Canvas's manifest version), and live sessions suspended.
  EXPECT_GE(connect.snapshot.ToolManifestVersion, 1u);
  EXPECT_NE(connect.snapshot.find("addon"), nullptr);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(m->runtime("addon")->Blocker, "full_access_required");

  auto test = service_->TestSSHConnector(CancelToken(), "ssh");
  EXPECT_EQ(test.Message, "SSH 连接测试失败");
  EXPECT_EQ(test.Error, "SSH 连接器需要已确认的 Full Access 宿主权限");
  EXPECT_TRUE(test.Checks.empty());

  auto install = service_->InstallConnector(CancelToken(), "addon");
  ASSERT_FALSE(install.status);
  record = canvas_tools::asCanvasMCPError(install.status.error());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ErrorCode, "FULL_ACCESS_REQUIRED");
  EXPECT_EQ(record->Message, "安装连接器需要已确认的 Full Access 宿主权限");
  EXPECT_EQ(record->FailedPath, "addon");
  EXPECT_FALSE(m->instances().at("addon").InstallCompleted);

  // Uninstall and disconnect need no Full Access: they reach the manager.
  auto uninstall = service_->UninstallConnector("addon");
  ASSERT_FALSE(uninstall.status);
  EXPECT_EQ(uninstall.status.error().code(), "CONNECTOR_UNINSTALL_UNSUPPORTED");
  auto disconnect = service_->DisconnectConnector("addon");
  EXPECT_TRUE(disconnect.status) << disconnect.status.error().text();
  EXPECT_FALSE(m->instances().at("addon").Enabled);

  // Nothing above touched the instance's install state through a refused row.
  cx::CanvasConnectorConfigRequest rename;
  rename.InstanceID = "addon";
  rename.DisplayName = "Renamed";
  EXPECT_TRUE(service_->ConfigureConnector(rename).status);
}

TEST_F(ConnectorOperationsTest, ForwardSnapshotsAndRegistryAddress) {
  Make(json::array({addon("addon", {"/bin/true"})}));
  SetFullAccess(true);
  {
    ScopedEnv noOverride(cx::kConnectorRegistryURLEnv, std::nullopt);
    service_->SetConnectorRegistryBaseURL(" https://api.example.test/ ");
    EXPECT_EQ(service_->ConnectorHub()->registryURL(), "https://api.example.test/api/v1/quarnel/connectors/catalog");
    service_->SetConnectorRegistryBaseURL("");
    EXPECT_EQ(service_->ConnectorHub()->registryURL(), "");
  }

  // One waiting approval.
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    cx::canvasConnectorCallContext ctx;
    ctx.cancel = CancelToken(stop.get_token());
    return service_->awaitConnectorApproval(ctx, "{}", "addon", "echo", "cx_addon__echo");
  });
  ASSERT_TRUE(mcp::testing::WaitUntil([&] { return service_->pendingConnectorApprovals().size() == 1; }, 60s));

  cx::CanvasConnectorConfigRequest rename;
  rename.InstanceID = "addon";
  rename.DisplayName = "Renamed";
  auto configured = service_->ConfigureConnector(rename);
  ASSERT_TRUE(configured.status);
  EXPECT_TRUE(configured.snapshot.PendingApprovals.empty());
  EXPECT_EQ(configured.snapshot.ToolManifestVersion, 0u);
  EXPECT_EQ(configured.snapshot.find("addon")->DisplayName, "Renamed");

  // The refresh adds the approvals, also with its error.
  auto refreshed = service_->RefreshConnectorRegistry(CancelToken());
  ASSERT_FALSE(refreshed.status);
  EXPECT_EQ(refreshed.status.error().text(), "Connector Registry 地址不可用");
  EXPECT_EQ(refreshed.snapshot.PendingApprovals.size(), 1u);
  EXPECT_EQ(refreshed.snapshot.ToolManifestVersion, 0u);

  cx::CanvasConnectorConfigRequest ssh;
  ssh.Alias = "web";
  auto created = service_->CreateSSHConnectorInstance(ssh);
  ASSERT_TRUE(created.status) << created.status.error().text();
  EXPECT_TRUE(created.snapshot.PendingApprovals.empty());
  EXPECT_NE(created.snapshot.find("ssh-web"), nullptr);
  auto trusted = service_->TrustSSHConnectorHost("ssh-web", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(trusted.status.error().message(), "待确认的 SSH 主机指纹不存在或已变化，请重新测试连接");
  auto deleted = service_->DeleteSSHConnectorInstance("ssh-web");
  ASSERT_TRUE(deleted.status) << deleted.status.error().text();
  EXPECT_EQ(deleted.snapshot.find("ssh-web"), nullptr);

  stop.request_stop();
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace quarnel::canvas
