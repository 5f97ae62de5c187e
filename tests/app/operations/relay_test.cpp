// The hosted relay's control operations through the operation table of a real App and engine,
// against the stand-in relay (Node) on loopback: the bodies it receives, the local settings
// the operations leave, the restart of the active service on a fake clock, the heartbeat's
// spacing, and a relayed MCP exchange replayed against the running Canvas MCP server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "engine/engine.h"
#include "relay/relay.h"
#include "relay/relay_fixtures.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using relay::forwardOfficialMCPToLocal;

// Drives the control operations through call() and checks both ends of each: the requests the fake
// relay recorded and the settings the Canvas MCP server is left with. No project is open and the
// local server is off at the start, so a test that needs a Canvas calls openProject first.
class OfficialMCPControlTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    if (auto why = relay_.Start(); !why.empty()) {
      if (quarnel::testing::UnderCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", tmp_.Sub("xdg")));
    env_.push_back(std::make_unique<ScopedEnv>("QUARNEL_OFFICIAL_MCP_API_BASE_URL", relay_.base()));
    // These two variables are overridden with no value, so that whatever the developer's own
    // environment holds for them can't steer the app away from the fake relay.
    env_.push_back(std::make_unique<ScopedEnv>("QUARNEL_MCP_API_BASE_URL", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("QUARNEL_MCP_PUBLIC_BASE_URL", std::nullopt));
    // The padding is deliberate: the enable test expects the header "Bearer acct-token", which
    // holds only if the token is trimmed.
    env_.push_back(std::make_unique<ScopedEnv>("QUARNEL_ACCOUNT_TOKEN", " acct-token "));
    // The Canvas MCP server stays off until the relay wants it, on a port of its own.
    port_ = relaytest::FreeLoopbackPort();
    // The state has to be on disk before makeApp, so that the app comes up with the server off and
    // this port configured.
    writeCanvasStateMCPOff(base(), port_);
    makeApp();
  }

  // A failed ASSERT inside a helper returns from the helper only; the calling test would go on
  // without a project.
  void openProject() { ASSERT_TRUE(canvas().creation().CreateWebProject("html", {"en-US"})); }
  mcp::CanvasMCPConfig config() { return canvas().mcpServer().GetMCPConfig().value(); }
  // Reads the current settings, lets the caller change some and saves the whole, so fields the
  // callback doesn't touch keep their values.
  void saveConfig(const std::function<void(mcp::CanvasMCPConfig&)>& change) {
    auto c = config();
    change(c);
    ASSERT_TRUE(canvas().mcpServer().SaveMCPConfig(c));
  }
  // Read from the file under the XDG_DATA_HOME set above and not from the app, so that the ids
  // sent to the relay are compared with an independent source.
  std::string deviceID() {
    return TrimSpace(quarnel::testing::ReadFileOrEmpty(tmp_.Sub("xdg/quarnel/device-id")));
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  relaytest::FakeRelay relay_;
  int port_ = 0;
};

TEST_F(OfficialMCPControlTest, EnableSendsItsBodyAndPutsTheLocalServerUnderTheRelay) {
  openProject();
  saveConfig([](mcp::CanvasMCPConfig& c) { c.CloudflareEnabled = false; });
  auto on = call("CanvasEnableOfficialMCP", json::array({"chatgpt"}));
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["server_url"], "https://relay.example.test/mcp/device-1");

  auto enables = relay_.RequestsTo("enable");
  ASSERT_EQ(enables.size(), 1u);
  const std::string id = deviceID();
  ASSERT_EQ(id.size(), 64u);
  auto project = canvas().GetBootstrap().value().currentProject.value();
  // The body is compared as raw text, which fixes the order of the fields and rules out extra
  // ones. The project name is pasted in unescaped, so the comparison relies on a name that needs
  // no JSON escaping.
  EXPECT_EQ(enables[0]["body"].get<std::string>(),
            R"({"device_id":")" + id + R"(","client_kind":"chatgpt","platform":"linux","client_version":")" QUARNEL_VERSION
            R"(","local_mcp_port":)" + std::to_string(port_) + R"(,"workspace_id":")" + project.id +
                R"(","workspace_type":"html","workspace_name":")" + project.name +
                R"(","workspace_scope":"current_canvas_only"})");
  EXPECT_EQ(enables[0]["headers"]["authorization"], "Bearer acct-token");

  auto cfg = config();
  EXPECT_TRUE(cfg.OfficialEnabled);
  // The server was off in the state written by SetUp, so enabling the relay is what switched it
  // on.
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_FALSE(cfg.CustomEnabled);
  EXPECT_FALSE(cfg.CloudflareEnabled);
  EXPECT_EQ(cfg.OfficialServerURL, "https://relay.example.test/mcp/device-1");
  EXPECT_EQ(cfg.OfficialTokenExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_FALSE(TrimSpace(cfg.OfficialLastReachableAt).empty());
  auto b = canvas().GetBootstrap().value();
  EXPECT_TRUE(b.mcpStatus.LocalRunning);
  EXPECT_EQ(b.mcpStatus.ConnectionMode, "official_managed_bridge");
}

// The order of the checks shows in the messages: with no project open, "claude" is refused for its
// kind, while an empty kind gets past that check and is refused for the missing Canvas.
TEST_F(OfficialMCPControlTest, RefusalsComeBeforeAnyHostedCall) {
  auto claude = call("CanvasEnableOfficialMCP", json::array({"claude"}));
  ASSERT_FALSE(claude);
  EXPECT_EQ(claude.error().text(), "不支持的 MCP 客户端类型: claude");
  auto noCanvas = call("CanvasEnableOfficialMCP", json::array({""}));
  ASSERT_FALSE(noCanvas);
  EXPECT_EQ(noCanvas.error().text(), "请先打开一个 Canvas 或项目，再开启官方 MCP");
  openProject();
  saveConfig([](mcp::CanvasMCPConfig& c) { c.CustomEnabled = true; });
  // A project is open now and the kind is a supported one, so the custom MCP setting is the only
  // obstacle left.
  auto custom = call("CanvasEnableOfficialMCP", json::array({"gemini"}));
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().text(), "请先关闭自定义 MCP，再开启官方原生 MCP。");
  EXPECT_TRUE(relay_.RequestsTo("enable").empty());
  EXPECT_TRUE(relay_.RequestsTo("status").empty());
}

// The steps build on each other: each begins with the settings the one before it left, so they
// can't be reordered freely.
TEST_F(OfficialMCPControlTest, StatusReadsReconcileTheLocalSettings) {
  openProject();
  // Custom MCP on, relay off, hosted on: the answer says off, the relay stays off.
  relay_.SetState({{"enabled", {{"chatgpt", true}, {"gemini", false}}}});
  // With custom MCP on, the answer is overridden to off although the hosted side reports chatgpt
  // as enabled.
  saveConfig([](mcp::CanvasMCPConfig& c) { c.CustomEnabled = true; });
  auto s = call("CanvasGetOfficialMCPStatus", json::array({"chatgpt"}));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)["enabled"], false);
  EXPECT_EQ((*s)["device_online"], false);
  EXPECT_FALSE(config().OfficialEnabled);

  // Custom off, hosted on: the read switches the relay on locally (server on, tunnel off),
  // and for chatgpt the stored address replaces the hosted one.
  saveConfig([](mcp::CanvasMCPConfig& c) {
    c.CustomEnabled = false;
    c.CloudflareEnabled = false;
    c.OfficialServerURL = "https://stored.example/mcp";
  });
  s = call("CanvasGetOfficialMCPStatus", json::array({"chatgpt"}));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)["enabled"], true);
  EXPECT_EQ((*s)["server_url"], "https://stored.example/mcp");
  auto cfg = config();
  EXPECT_TRUE(cfg.OfficialEnabled);
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_FALSE(cfg.CloudflareEnabled);

  // Gemini answers come back unchanged; a hosted "off" leaves the local relay on.
  relay_.SetState({{"enabled", {{"chatgpt", false}, {"gemini", false}}}});
  // The padded, capitalised kind has to be accepted as gemini.
  s = call("CanvasGetOfficialMCPStatus", json::array({" Gemini "}));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)["enabled"], false);
  // The local relay is still on from the chatgpt read above; a hosted "off" for gemini must not
  // undo that.
  EXPECT_TRUE(config().OfficialEnabled);

  // A masked address is never stored.
  relay_.SetState({{"enabled", {{"chatgpt", true}, {"gemini", false}}}, {"serverURL", "https://relay/******"}});
  ASSERT_TRUE(call("CanvasRotateOfficialMCPToken", json::array({"chatgpt"})));
  // The rotation succeeds, but its masked address is dropped and the one stored two steps earlier
  // stays.
  EXPECT_EQ(config().OfficialServerURL, "https://stored.example/mcp");
}

TEST_F(OfficialMCPControlTest, DisableOfARelayThatWasNotOnSucceeds) {
  openProject();
  // Only the local setting is switched on; the hosted side was never enabled, so the disable below
  // meets a relay that has nothing to switch off.
  saveConfig([](mcp::CanvasMCPConfig& c) { c.OfficialEnabled = true; });
  auto off = call("CanvasDisableOfficialMCP");
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_FALSE(config().OfficialEnabled);
  auto disables = relay_.RequestsTo("disable");
  ASSERT_EQ(disables.size(), 1u);
  // Comparing the parsed object as a whole also shows that the device id is the only field sent.
  EXPECT_EQ(ParseJSON(disables[0]["body"].get<std::string>()).value(), json({{"device_id", deviceID()}}));
}

// Gemini is enabled first and chatgpt second, yet the restart is expected to bring chatgpt back
// first, so the order below isn't simply the order of enabling.
TEST_F(OfficialMCPControlTest, RestartSwitchesEveryEnabledKindOffAndOnInOrder) {
  openProject();
  ASSERT_TRUE(call("CanvasEnableOfficialMCP", json::array({"gemini"})));
  ASSERT_TRUE(call("CanvasEnableOfficialMCP", json::array({"chatgpt"})));
  // Starts at the present time because the enables above ran on the real clock; a distant start
  // would put their recorded times far in the past or future.
  FakeClock clock(SystemClock().Now());
  app_->officialMCP().setClockForTest(&clock);
  // After the switch-off, chatgpt still reads as on twice: the restart polls every 200 ms.
  relay_.SetState({{"lingering", {{"chatgpt", 2}, {"gemini", 0}}}});
  // Marks where the restart's requests begin, so the two enables of the preparation don't count in
  // the order checked below.
  const size_t before = relay_.Requests().size();

  // The restart sleeps on the fake clock, which only this thread moves, so it has to run on
  // another thread; a direct call would wait forever.
  auto restart = std::async(std::launch::async, [&] { return call("CanvasRestartActiveMCPService", json::array({"gemini"})); });
  int advances = 0;
  // Each round waits up to 20 ms of real time for the result and then, if something sleeps on the
  // clock, moves it by one poll interval of 200 ms.
  while (restart.wait_for(20ms) != std::future_status::ready) {
    if (clock.Sleepers() > 0) {
      clock.Advance(200ms);
      ++advances;
    }
  }
  auto got = restart.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["mcpStatus"]["connectionMode"], "official_managed_bridge");
  // At least one advance shows that the restart really waited for the hosted side to read as off.
  EXPECT_GE(advances, 1);

  std::vector<std::string> order;
  json all = relay_.Requests();
  for (size_t i = before; i < all.size(); ++i) {
    const std::string path = all[i]["path"];
    // Keeps what follows the last slash, so a path ending in "/enable" gives "enable". Without a
    // slash, rfind returns npos, adding 1 wraps to 0 and the whole path is kept.
    const std::string route = path.substr(path.rfind('/') + 1);
    if (route == "enable") {
      order.push_back("enable:" + ParseJSON(all[i]["body"].get<std::string>()).value()["client_kind"].get<std::string>());
    } else if (route == "disable") {
      order.push_back("disable");
    }
  }
  // A single disable covers both kinds, and no enable goes out before it.
  EXPECT_EQ(order, (std::vector<std::string>{"disable", "enable:chatgpt", "enable:gemini"}));
  // The warm-up's forced heartbeat went out although the enables had just contacted the relay.
  EXPECT_FALSE(relay_.RequestsTo("heartbeat").empty());
}

TEST_F(OfficialMCPControlTest, RestartGivesUpWhenTheRelayStaysOn) {
  openProject();
  ASSERT_TRUE(call("CanvasEnableOfficialMCP", json::array({"chatgpt"})));
  FakeClock clock(SystemClock().Now());
  app_->officialMCP().setClockForTest(&clock);
  // A thousand lingering reads outlast the restart's patience, so it can end only by its timeout.
  relay_.SetState({{"lingering", {{"chatgpt", 1000}, {"gemini", 0}}}});
  const size_t enables = relay_.RequestsTo("enable").size();
  auto restart = std::async(std::launch::async, [&] { return call("CanvasRestartActiveMCPService", json::array({""})); });
  while (restart.wait_for(20ms) != std::future_status::ready) {
    // The timeout runs in fake time, so a long wait passes in steps of 200 ms while the test
    // itself takes far less.
    if (clock.Sleepers() > 0) clock.Advance(200ms);
  }
  auto got = restart.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "等待官方 MCP 完全关闭超时，已取消重新开启");
  // The count is unchanged: after the timeout the restart must not send an enable to a relay that
  // still reads as on.
  EXPECT_EQ(relay_.RequestsTo("enable").size(), enables);
}

// No project is opened and no service is on. The restart reports that as an error, while the
// warm-up succeeds and does nothing; neither contacts the relay.
TEST_F(OfficialMCPControlTest, NothingToRestartAndWarmUpWithTheRelayOff) {
  auto nothing = call("CanvasRestartActiveMCPService", json::array({""}));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "当前没有已开启的 MCP 服务");
  auto warm = call("CanvasWarmOfficialMCPForPrompt");
  ASSERT_TRUE(warm) << warm.error().text();
  EXPECT_TRUE(relay_.Requests().empty());
}

TEST_F(OfficialMCPControlTest, HeartbeatsAreSpacedThirtySecondsApart) {
  openProject();
  ASSERT_TRUE(call("CanvasEnableOfficialMCP", json::array({"chatgpt"})));
  FakeClock clock(SystemClock().Now());
  app_->officialMCP().setClockForTest(&clock);
  // The fake clock stands still between these two warm-ups, so both fall within one interval and a
  // single heartbeat is recorded.
  ASSERT_TRUE(call("CanvasWarmOfficialMCPForPrompt"));
  ASSERT_TRUE(call("CanvasWarmOfficialMCPForPrompt"));
  auto beats = relay_.RequestsTo("heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  json body = ParseJSON(beats[0]["body"].get<std::string>()).value();
  EXPECT_EQ(body["official_mcp_enabled"], true);
  EXPECT_EQ(body["local_mcp_running"], true);
  EXPECT_EQ(body["current_canvas_available"], true);
  EXPECT_EQ(body["os"], "linux");
  // Exactly 30 seconds is enough: the limit itself already counts as elapsed.
  clock.Advance(30s);
  ASSERT_TRUE(call("CanvasWarmOfficialMCPForPrompt"));
  EXPECT_EQ(relay_.RequestsTo("heartbeat").size(), 2u);
}

// A relayed initialize and tools/call with the validation flag and no client token reach the
// running server, and the call is logged under the relayed request id.
TEST_F(OfficialMCPControlTest, RelayedExchangeReachesTheRunningServer) {
  openProject();
  ASSERT_TRUE(call("CanvasEnableOfficialMCP", json::array({"chatgpt"})));
  auto b = canvas().GetBootstrap().value();
  ASSERT_TRUE(b.mcpStatus.LocalRunning);
  // One snapshot serves all the exchanges below. It is given the server's token here, yet the last
  // exchange shows that this alone doesn't let a request in without the validation flag.
  auto snapshot = canvas().GetMCPRuntimeSnapshot().value().Bootstrap();
  snapshot.mcpConfig.Token = config().Token;

  cloud::OfficialMCPBridgeRequest init;
  init.id = "relay-req-1";
  init.path = "/mcp";
  init.headers = {{"Content-Type", {"application/json"}},
                  {"Accept", {"application/json, text/event-stream"}},
                  {"X-Quarnel-Cloud-OAuth-Validated", {"1"}}};
  init.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
              R"("capabilities":{},"clientInfo":{"name":"relayed","version":"1"}}})";
  auto first = forwardOfficialMCPToLocal(CancelToken(), snapshot, init);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->status, 200) << first->body;
  std::string session;
  // Header names are compared without regard to case. The session stays empty if the server sends
  // none, and the later requests then go without the header.
  for (const auto& [name, values] : first->headers) {
    if (EqualFold(name, "Mcp-Session-Id") && !values.empty()) session = values.front();
  }

  // Copying the first request keeps its path and headers, including the validation flag. A
  // JSON-RPC notification has no id and gets no result, so only the forwarding itself is checked.
  auto notice = init;
  notice.id = "relay-req-2";
  notice.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  if (!session.empty()) notice.headers["Mcp-Session-Id"] = {session};
  ASSERT_TRUE(forwardOfficialMCPToLocal(CancelToken(), snapshot, notice));

  // Copied from the notification and not from init, so that the session header comes along.
  auto toolCall = notice;
  toolCall.id = "relay-req-3";
  toolCall.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_work_context","arguments":{}}})";
  auto answer = forwardOfficialMCPToLocal(CancelToken(), snapshot, toolCall);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find("\"result\""), std::string::npos) << answer->body;

  auto logs = canvas().callRecord().ListLogs(20).value();
  bool logged = false;
  // The entry is searched for by id among the latest 20, since the position of the call in the log
  // isn't part of what is tested.
  for (const auto& e : logs) logged = logged || e.requestId == "relay-req-3";
  EXPECT_TRUE(logged);

  // Without the flag and without a token of its own, the client is refused by the server.
  auto bare = toolCall;
  bare.headers.erase("X-Quarnel-Cloud-OAuth-Validated");
  // The refusal arrives as an ordinary HTTP answer: forwarding succeeds and the status carries the
  // 401, so callers have to look at both.
  auto refused = forwardOfficialMCPToLocal(CancelToken(), snapshot, bare);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

}  // namespace
}  // namespace quarnel::app
