// The interface's connector operations on the Canvas service: the Full Access rows, the
// forwards' snapshots, the registry address from the cloud API, an install command that
// runs as a real child process through the service, and a streamable-HTTP connector's new
// token reaching its server.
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

// Stub session that records how often it is closed, so a test can see a session being dropped
// without starting a process or a server. Both calls succeed with empty results. The counter is
// borrowed, so it has to stay valid for as long as Close can be called.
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
  // The temp directory must exist before its path can be put in HOME, which is why home_ is
  // declared ahead of homeEnv_.
  ConnectorOperationsTest() : homeEnv_("HOME", home_.path()) {}
  // service_ is still null if Make stopped before assigning it. Closing in the destructor body
  // means the sink, HOME and the directory are all still there while the service shuts down.
  ~ConnectorOperationsTest() override {
    if (service_) (void)service_->Close();
  }
  // Seeds the cached catalog on disk first and creates the service second, so the entries are in
  // place when it loads. The ASSERTs return only from Make itself, so a test that must not go on
  // after a failure wraps the call in ASSERT_NO_FATAL_FAILURE.
  void Make(const json& registry) {
    // Has to lie under the same base directory that is passed to NewCanvasService below, or the
    // seeded entries would not be found.
    const std::string root = home_.Sub("base") + "/canvas/connectors";
    WriteFileOrDie(root + "/registry/catalog.json", json{{"schemaVersion", 2}, {"items", registry}}.dump());
    auto made = NewCanvasService(home_.Sub("base"), &sink_, CanvasServiceOptions{});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    service_ = std::move(*made);
    // A free port keeps the test from depending on a fixed one that another process may hold.
    Peer::setDefaultPort(*service_, mcp::testing::FreeLoopbackPort());
    // A cached catalog that does not load leaves the built-in entries only: say so here
    // rather than through a missing entry later.
    for (const auto& item : registry) {
      ASSERT_TRUE(service_->connectorOps().ConnectorHub()->runtime(item["id"].get<std::string>()).has_value())
          << "registry entry not loaded: " << item.dump();
    }
  }
  // Changes the level and its confirmation together: on gives level 6, confirmed, consent version
  // 2 and the current time; off gives level 5 with the other three fields reset.
  void SetFullAccess(bool on) {
    Peer::configure(*service_, [&](mcp::CanvasMCPConfig& c) {
      c.PermissionLevel = on ? 6 : 5;
      c.FullAccessConfirmed = on;
      c.FullAccessConsentVersion = on ? 2 : 0;
      c.FullAccessConfirmedAt = on ? FormatRFC3339(SystemClock().Now()) : "";
    });
  }

  // Members are destroyed in reverse order: the service first, then the sink it was given a
  // pointer to, then the HOME override, and the directory last. Keep service_ at the end.
  TempDir home_;
  ScopedEnv homeEnv_;
  RecordingSink sink_;
  std::unique_ptr<CanvasService> service_;
};

// Catalog entry for a stdio connector with an install command but no uninstall command. The
// command is a JSON array of program and arguments: {script, marker} becomes a two-element array,
// and the marker reaches the script as $1.
json addon(const std::string& id, const json& command) {
  return {{"id", id}, {"name", "Addon " + id}, {"enabled", true}, {"transport", "stdio"}, {"command", "/bin/true"},
          {"installStrategy", "command"}, {"installCommand", command}, {"rolloutPercentage", 100}};
}

TEST_F(ConnectorOperationsTest, FullAccessRows) {
  Make(json::array({addon("addon", {"/bin/true"})}));
  SetFullAccess(false);
  auto* m = service_->connectorOps().ConnectorHub();
  ASSERT_NE(m, nullptr);
  std::atomic<int> closes{0};
  // Gives the instance a live session, so the refused connect below has something to suspend.
  ASSERT_TRUE(m->attachRuntimeClientForTest("addon", std::make_shared<CountingClient>(&closes)));

  auto connect = service_->connectorOps().ConnectConnector(CancelToken(), " Addon ");
  ASSERT_FALSE(connect.status);
  auto record = canvas_tools::asCanvasMCPError(connect.status.error());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ErrorCode, "FULL_ACCESS_REQUIRED");
  EXPECT_EQ(record->Message, "连接器需要已确认的 Full Access 宿主权限");
  // The reported path is the caller's text with the spaces trimmed but its capital kept: " Addon "
  // gives "Addon", not the id "addon".
  EXPECT_EQ(record->FailedPath, "Addon");
  EXPECT_FALSE(record->Retryable);
  // The full list (with the Canvas's manifest version), and live sessions suspended.
  EXPECT_GE(connect.snapshot.ToolManifestVersion, 1u);
  EXPECT_NE(connect.snapshot.find("addon"), nullptr);
  // The refused connect itself closed the attached stub, exactly once.
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(m->runtime("addon")->Blocker, "full_access_required");

  auto test = service_->connectorOps().TestSSHConnector(CancelToken(), "ssh");
  EXPECT_EQ(test.Message, "SSH 连接测试失败");
  EXPECT_EQ(test.Error, "SSH 连接器需要已确认的 Full Access 宿主权限");
  // An empty list shows the refusal came before any connection check was recorded.
  EXPECT_TRUE(test.Checks.empty());

  auto install = service_->connectorOps().InstallConnector(CancelToken(), "addon");
  ASSERT_FALSE(install.status);
  record = canvas_tools::asCanvasMCPError(install.status.error());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ErrorCode, "FULL_ACCESS_REQUIRED");
  EXPECT_EQ(record->Message, "安装连接器需要已确认的 Full Access 宿主权限");
  EXPECT_EQ(record->FailedPath, "addon");
  // The entry's install command is /bin/true, which would have succeeded, so a false flag here
  // means the refusal stopped the install.
  EXPECT_FALSE(m->instances().at("addon").InstallCompleted);

  // Uninstall and disconnect need no Full Access: they reach the manager.
  auto uninstall = service_->connectorOps().UninstallConnector("addon");
  ASSERT_FALSE(uninstall.status);
  // A code other than FULL_ACCESS_REQUIRED is the evidence that the call got past the permission
  // check.
  EXPECT_EQ(uninstall.status.error().code(), "CONNECTOR_UNINSTALL_UNSUPPORTED");
  auto disconnect = service_->connectorOps().DisconnectConnector("addon");
  EXPECT_TRUE(disconnect.status) << disconnect.status.error().text();
  EXPECT_FALSE(m->instances().at("addon").Enabled);

  // Nothing above touched the instance's install state through a refused row.
  cx::CanvasConnectorConfigRequest rename;
  rename.InstanceID = "addon";
  rename.DisplayName = "Renamed";
  EXPECT_TRUE(service_->connectorOps().ConfigureConnector(rename).status);
}

TEST_F(ConnectorOperationsTest, ForwardSnapshotsAndRegistryAddress) {
  Make(json::array({addon("addon", {"/bin/true"})}));
  SetFullAccess(true);
  {
    // Keeps an address set in the environment of the test run from deciding the results in this
    // block.
    ScopedEnv noOverride(cx::kConnectorRegistryURLEnv, std::nullopt);
    // The spaces and the trailing slash are dropped before the catalog path is appended, so the
    // result has no double slash.
    service_->connectorOps().SetConnectorRegistryBaseURL(" https://api.example.test/ ");
    EXPECT_EQ(service_->connectorOps().ConnectorHub()->registryURL(),
              "https://api.example.test/api/v1/quarnel/connectors/catalog");
    // An empty base leaves no registry address at all, and the refresh further down relies on this
    // to fail.
    service_->connectorOps().SetConnectorRegistryBaseURL("");
    EXPECT_EQ(service_->connectorOps().ConnectorHub()->registryURL(), "");
  }

  // One waiting approval.
  std::stop_source stop;
  // The wait for an approval blocks its caller, so it runs on its own thread, and the stop source
  // is what ends it later.
  auto waiting = std::async(std::launch::async, [&] {
    cx::canvasConnectorCallContext ctx;
    ctx.cancel = CancelToken(stop.get_token());
    return service_->connectorGate().awaitConnectorApproval(ctx, "{}", "addon", "echo", "cx_addon__echo");
  });
  // The approval is registered from the other thread; without this wait the snapshot checks could
  // run before it exists.
  ASSERT_TRUE(mcp::testing::WaitUntil([&] { return service_->connectorGate().pendingConnectorApprovals().size() == 1; }, 60s));

  cx::CanvasConnectorConfigRequest rename;
  rename.InstanceID = "addon";
  rename.DisplayName = "Renamed";
  auto configured = service_->connectorOps().ConfigureConnector(rename);
  ASSERT_TRUE(configured.status);
  // One approval is pending at this point, so an empty list shows that this answer leaves
  // approvals out rather than that there are none.
  EXPECT_TRUE(configured.snapshot.PendingApprovals.empty());
  EXPECT_EQ(configured.snapshot.ToolManifestVersion, 0u);
  EXPECT_EQ(configured.snapshot.find("addon")->DisplayName, "Renamed");

  // The refresh adds the approvals, also with its error.
  auto refreshed = service_->connectorOps().RefreshConnectorRegistry(CancelToken());
  ASSERT_FALSE(refreshed.status);
  EXPECT_EQ(refreshed.status.error().text(), "Connector Registry 地址不可用");
  EXPECT_EQ(refreshed.snapshot.PendingApprovals.size(), 1u);
  EXPECT_EQ(refreshed.snapshot.ToolManifestVersion, 0u);

  cx::CanvasConnectorConfigRequest ssh;
  // The alias supplies the instance id: "web" becomes "ssh-web", used by the calls below.
  ssh.Alias = "web";
  auto created = service_->connectorOps().CreateSSHConnectorInstance(ssh);
  ASSERT_TRUE(created.status) << created.status.error().text();
  EXPECT_TRUE(created.snapshot.PendingApprovals.empty());
  EXPECT_NE(created.snapshot.find("ssh-web"), nullptr);
  auto trusted =
      service_->connectorOps().TrustSSHConnectorHost("ssh-web", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  // No connection test has run for this instance, so there is no fingerprint awaiting confirmation
  // and the one given is refused.
  EXPECT_EQ(trusted.status.error().message(), "待确认的 SSH 主机指纹不存在或已变化，请重新测试连接");
  auto deleted = service_->connectorOps().DeleteSSHConnectorInstance("ssh-web");
  ASSERT_TRUE(deleted.status) << deleted.status.error().text();
  EXPECT_EQ(deleted.snapshot.find("ssh-web"), nullptr);

  stop.request_stop();
  // Nobody answered the approval, so cancelling makes the wait return false. Calling get also
  // ensures the thread has finished before the fixture closes the service.
  EXPECT_FALSE(waiting.get());
}

// An install command through the service: a real child whose failure lands in the
// instance's log and last error, in the answer's list and in the saved state; the entry's
// record stays whole for the next try, which succeeds.
TEST_F(ConnectorOperationsTest, InstallFailureThroughTheService) {
  const std::string script = home_.Sub("install.sh");
  const std::string marker = home_.Sub("second-try");
  // The outcome depends on whether the file named by $1 exists. Without it the script writes one
  // line to stdout and one to stderr and exits 1; with it, it prints "done" and exits 0.
  WriteFileOrDie(script,
                 "#!/bin/sh\nif [ -e \"$1\" ]; then echo done; exit 0; fi\n"
                 "echo 'resolving addon-server'\necho 'no matching distribution' >&2\nexit 1\n");
  // The install command names the script itself as the program, so it needs the execute bit.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(Make(json::array({addon("addon", {script, marker})})));
  SetFullAccess(true);

  auto unknown = service_->connectorOps().InstallConnector(CancelToken(), "nothing");
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().message(), "未找到 Connector");
  // Even an unknown id is answered with the connector list beside the error.
  EXPECT_NE(unknown.snapshot.find("addon"), nullptr);

  auto failed = service_->connectorOps().InstallConnector(CancelToken(), " Addon ");
  ASSERT_FALSE(failed.status);
  // "Addon addon" is the display name built by addon(), not the text passed in; " Addon " was
  // still matched to the id "addon".
  EXPECT_EQ(failed.status.error().message(), "安装 Addon addon 失败: exit status 1");
  const auto* item = failed.snapshot.find("addon");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->State, "failed");
  EXPECT_EQ(item->Blocker, "install_failed");
  // Holds both output streams, stdout line first, without the final newline.
  EXPECT_EQ(item->LastError, "resolving addon-server\nno matching distribution");
  EXPECT_FALSE(item->InstallCompleted);
  bool logged = false;
  for (const auto& line : item->Logs) logged |= line.find("Add-on 安装失败: resolving addon-server") != std::string::npos;
  EXPECT_TRUE(logged);
  auto* m = service_->connectorOps().ConnectorHub();
  ASSERT_NE(m, nullptr);
  auto rt = m->runtime("addon");
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->LastError, item->LastError);

  // Only the file's existence matters to the script, so empty content is enough to make the next
  // install succeed.
  WriteFileOrDie(marker, "");
  auto installed = service_->connectorOps().InstallConnector(CancelToken(), "addon");
  ASSERT_TRUE(installed.status) << installed.status.error().text();
  // item pointed into the failed answer's snapshot, so it has to be looked up again in the new
  // one.
  item = installed.snapshot.find("addon");
  ASSERT_NE(item, nullptr);
  // The instance is not enabled, so the list shows it as such; its record is ready again.
  EXPECT_EQ(m->runtime("addon")->State, "disconnected");
  EXPECT_TRUE(item->LastError.empty());
  EXPECT_TRUE(item->InstallCompleted);
  // Reads the state file back from disk, since the snapshot alone would not show that the flag was
  // saved.
  auto saved = ParseJSON(quarnel::testing::ReadFileOrEmpty(home_.Sub("base") + "/canvas/connectors/state.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["instances"]["addon"].value("installCompleted", false), true) << saved->dump();
}

// A streamable-HTTP connector configured and connected through the service: a new token
// drops the session, and the next call opens one that sends the new bearer header.
TEST_F(ConnectorOperationsTest, StreamableHTTPTokenThroughTheService) {
  REQUIRE_COMPONENT(mcp::testing::SdkPeerUnavailable());
  mcp::testing::NodeHttpPeer peer;
  const std::string record = home_.Sub("record.jsonl");
  ASSERT_TRUE(peer.StartSdkPeer({"--record", record}));
  ASSERT_NO_FATAL_FAILURE(
      Make(json::array({{{"id", "peer"}, {"name", "Peer"}, {"enabled", true}, {"transport", "streamable-http"},
                         {"serverUrl", peer.Url()}, {"authType", "bearer"}, {"rolloutPercentage", 100}}})));
  SetFullAccess(true);

  cx::CanvasConnectorConfigRequest first;
  first.InstanceID = "peer";
  first.AccessToken = "token-one";
  ASSERT_TRUE(service_->connectorOps().ConfigureConnector(first).status);
  auto connected = service_->connectorOps().ConnectConnector(CancelToken(), "peer");
  ASSERT_TRUE(connected.status) << connected.status.error().text();
  ASSERT_NE(connected.snapshot.find("peer"), nullptr);
  EXPECT_EQ(connected.snapshot.find("peer")->State, "connected");

  cx::CanvasConnectorConfigRequest second;
  second.InstanceID = "peer";
  second.AccessToken = "token-two";
  auto configured = service_->connectorOps().ConfigureConnector(second);
  ASSERT_TRUE(configured.status) << configured.status.error().text();
  const auto* item = configured.snapshot.find("peer");
  ASSERT_NE(item, nullptr);
  // Saving the token moved the instance from connected to disconnected without an explicit
  // disconnect.
  EXPECT_EQ(item->State, "disconnected");
  EXPECT_EQ(item->StatusDetail, "配置已保存；下次调用时会自动连接");

  // Requests recorded so far belong to the first token's session. With 3 recorded, the loop below
  // starts at index 3 and looks only at what the new call sends.
  const size_t seen = mcp::testing::ReadRecord(record).size();
  // There is no ConnectConnector before this call, so the call itself has to open the new session.
  auto called = service_->connectorOps().ConnectorHub()->Call({CancelToken(), "", std::nullopt}, "peer", "echo",
                                                                R"({"text":"hi"})");
  ASSERT_TRUE(called) << called.error().text();
  auto requests = mcp::testing::ReadRecord(record);
  // Without at least one new request the loop would check nothing and the test would pass.
  ASSERT_GT(requests.size(), seen);
  for (size_t i = seen; i < requests.size(); ++i) {
    // Checks every new request, so those that open the session must carry the new token as well as
    // the tool call.
    EXPECT_EQ(requests[i]["headers"]["authorization"], "Bearer token-two") << requests[i].dump();
  }
}

}  // namespace
}  // namespace quarnel::canvas
