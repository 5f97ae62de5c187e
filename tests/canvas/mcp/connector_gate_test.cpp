// The Canvas's connector layer: approvals on the Canvas clock, the call gate in its order
// against the reference MCP server over stdio, the connectors block of the work context, the
// publication of routed connector tools on the Canvas MCP server, and the two ways agents
// come in: the official TypeScript SDK client over MCP and curl over the agent endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/process.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "client_test_support.h"
#include "connectors/connector_error.h"
#include "connectors/connector_gate.h"
#include "mcp/server.h"
#include "mcp_test_server.h"
#include "port_holder.h"
#include "server_test_peer.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using namespace std::chrono_literals;
using Peer = MCPServerTestPeer;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RecordingSink;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace cx = connectors;

// Returns the first reason the reference server cannot run, or an empty string when both it and
// node are present, which is the form REQUIRE_COMPONENT takes.
std::string EverythingMissing() {
  if (std::string why = mcp::testing::EverythingUnavailable(); !why.empty()) return why;
  return mcp::testing::NodePath().empty() ? "node is not installed" : "";
}

// A catalogue entry that starts the reference server through node, with stdio as the script's
// argument. With project set, it also asks for the canvas.current-project capability, which makes
// the gate demand a workspace before it lets a call through.
json everythingEntry(const std::string& id, bool project) {
  json e = {{"id", id},
            {"name", "Everything " + id},
            {"description", "Reference server"},
            {"enabled", true},
            {"transport", "stdio"},
            {"version", "1.0.0"},
            {"command", mcp::testing::NodePath()},
            {"args", {mcp::testing::EverythingDir() + "/dist/index.js", "stdio"}},
            {"rolloutPercentage", 100}};
  if (project) e["requiredCapabilities"] = {"mcp.stdio", "canvas.current-project"};
  return e;
}

// Gives the text of the first content entry, or an empty string when the result has no content, so
// a failed call shows up as a plain mismatch in the comparison.
std::string textOf(const json& result) {
  if (!result.is_object() || !result.contains("content") || result["content"].empty()) return "";
  return result["content"][0].value("text", "");
}

// Each test calls Make to build a service over a temporary home and then drives its gate. Member
// order matters: HOME is redirected only after home_ exists, and service_ comes last so that it is
// destroyed first, while the clock and sink it was given by pointer are still alive.
class ConnectorGateTest : public ::testing::Test {
 protected:
  ConnectorGateTest() : homeEnv_("HOME", home_.path()), clock_(std::chrono::system_clock::now()) {}
  ~ConnectorGateTest() override {
    // A test may end before Make has built a service, and one test closes the service itself, so
    // the pointer is checked and the result of this Close is ignored.
    if (service_) (void)service_->Close();
  }

  // Writes the catalog and the instances, then builds the service (with or without a sink).
  void Make(const json& registry, const json& instances, const json& manifests = json::object(), bool withSink = true) {
    // Both files are written before the service is built, so that it starts from this catalogue
    // and these instances. Manifests given here make tools known without any session to a server.
    const std::string root = home_.Sub("base") + "/canvas/connectors";
    WriteFileOrDie(root + "/registry/catalog.json", json{{"schemaVersion", 2}, {"items", registry}}.dump());
    WriteFileOrDie(root + "/state.json",
                   json{{"schemaVersion", 5}, {"instances", instances}, {"manifests", manifests}}.dump());
    CanvasServiceOptions options;
    // Approval timeouts follow this clock, so tests reach them with Advance and need not wait
    // minutes.
    options.clock = &clock_;
    auto made = NewCanvasService(home_.Sub("base"), withSink ? &sink_ : nullptr, options);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    service_ = std::move(*made);
    // A free loopback port is asked for, so the tests do not depend on a fixed port being unused
    // on the machine.
    Peer::setDefaultPort(*service_, mcp::testing::FreeLoopbackPort());
    SetFullAccess(true);
  }
  // Level 6 needs the confirmation, consent version 2 and a valid time together, as
  // config_test.cpp shows, so they are set as a group and cleared as a group. Every call also
  // rewrites autoApprove, so SetFullAccess(true) alone switches automatic approval off again.
  void SetFullAccess(bool on, bool autoApprove = false) {
    Peer::configure(*service_, [&](mcp::CanvasMCPConfig& c) {
      c.Enabled = true;
      c.PreferredPort = 0;
      c.PermissionLevel = on ? 6 : 5;
      c.FullAccessConfirmed = on;
      c.FullAccessConsentVersion = on ? 2 : 0;
      c.FullAccessConfirmedAt = on ? FormatRFC3339(SystemClock().Now()) : "";
      c.AutoApprove = autoApprove;
    });
  }
  // Without arguments this is a caller that never goes away and holds no context receipt.
  cx::canvasConnectorCallContext Ctx(CancelToken cancel = CancelToken(), std::string receipt = "") {
    cx::canvasConnectorCallContext ctx;
    ctx.cancel = std::move(cancel);
    ctx.contextReceipt = std::move(receipt);
    return ctx;
  }
  // Waits until `n` approvals are pending.
  bool WaitPending(size_t n) {
    // The calls under test block in another thread, so the pending list may be read only after
    // this has seen them arrive. The 60 seconds are real time and only an upper limit. The
    // comparison is "at least", so tests that need an exact number check it afterwards.
    return mcp::testing::WaitUntil([&] { return service_->connectorGate().pendingConnectorApprovals().size() >= n; }, 60s);
  }
  // Empty means the call succeeded. For a failure the connector error's own code is preferred, and
  // the general error code is used when the error is of another kind.
  std::string Code(const Result<json>& r) {
    if (r) return "";
    auto c = cx::asCanvasConnectorError(r.error());
    return c ? c->Code : r.error().code();
  }

  TempDir home_;
  ScopedEnv homeEnv_;
  FakeClock clock_;
  RecordingSink sink_;
  std::unique_ptr<CanvasService> service_;
};

// ---- Approvals ----

TEST_F(ConnectorGateTest, ApprovalsOrderAnswersAndEnds) {
  Make(json::array(), json::object());
  // Two approvals of one second, at .5 and .51: listed oldest first.
  clock_.Advance(std::chrono::ceil<std::chrono::seconds>(clock_.Now().time_since_epoch()) -
                 clock_.Now().time_since_epoch() + 500ms);
  // awaitConnectorApproval returns only when the request is answered or ended, so it runs in its
  // own thread while this one plays the user. The 5000 characters are there to be cut to 4096 plus
  // an ellipsis.
  auto first = std::async(std::launch::async, [&] {
    return service_->connectorGate().awaitConnectorApproval(Ctx(), std::string(5000, 'a'), "demo", "echo", "cx_demo__echo");
  });
  ASSERT_TRUE(WaitPending(1));
  // The pair .5 and .51 tells order by time from order by text. Written with trailing zeros
  // dropped, ".51Z" sorts before ".5Z", because '1' comes before 'Z', so comparing the texts would
  // list the newer request first.
  clock_.Advance(10ms);
  auto second = std::async(std::launch::async, [&] {
    return service_->connectorGate().awaitConnectorApproval(Ctx(), "  {\"x\":1}  ", "demo", "echo", "cx_demo__echo");
  });
  ASSERT_TRUE(WaitPending(2));
  auto pending = service_->connectorGate().pendingConnectorApprovals();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].Arguments, std::string(4096, 'a') + "\u2026");
  EXPECT_EQ(pending[1].Arguments, "{\"x\":1}");
  EXPECT_TRUE(HasPrefix(pending[0].ID, "connector-approval-"));
  EXPECT_NE(pending[0].ID, pending[1].ID);
  EXPECT_EQ(pending[0].ConnectorName, "demo");
  EXPECT_EQ(pending[0].PublicName, "cx_demo__echo");
  auto snapshot = service_->ListConnectors();
  // The interface reads the requests from the connector snapshot, which must hold the same list in
  // the same order as the gate.
  ASSERT_EQ(snapshot.PendingApprovals.size(), 2u);
  EXPECT_EQ(snapshot.PendingApprovals[0].ID, pending[0].ID);

  // An answer lets the call through once; a second answer finds nothing.
  auto approved = service_->connectorGate().ResolveConnectorApproval(" " + pending[0].ID + " ", true);
  EXPECT_TRUE(approved.status);
  EXPECT_TRUE(first.get());
  auto again = service_->connectorGate().ResolveConnectorApproval(pending[0].ID, false);
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error().text(), "Connector 审批请求不存在或已处理");
  // Even a failed answer brings back the current list, in which the second request is still
  // waiting.
  EXPECT_EQ(again.snapshot.PendingApprovals.size(), 1u);
  ASSERT_TRUE(service_->connectorGate().ResolveConnectorApproval(pending[1].ID, false).status);
  // The future is read only after the answer was given; reading it earlier would block this
  // thread, the only one that answers.
  auto rejected = second.get();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "Connector 调用已被用户拒绝");
  EXPECT_TRUE(service_->connectorGate().pendingConnectorApprovals().empty());
  // Every start and end reported the list.
  EXPECT_GE(sink_.payloads("canvas:connectors-changed").size(), 6u);
}

TEST_F(ConnectorGateTest, ApprovalTimesOutOnTheCanvasClockAndEndsWithItsCaller) {
  Make(json::array(), json::object(), json::object(), /*withSink=*/false);
  // Other parts of the service may already be sleeping on the clock, so the number is taken before
  // the approval starts and only a rise above it is looked for.
  const int sleepersBefore = clock_.Sleepers();
  auto waiting = std::async(std::launch::async, [&] {
    return service_->connectorGate().awaitConnectorApproval(Ctx(), "", "demo", "echo", "cx_demo__echo");
  });
  ASSERT_TRUE(WaitPending(1));
  EXPECT_TRUE(service_->connectorGate().pendingConnectorApprovals()[0].Arguments.empty());
  // The time may move only once the waiter sleeps on the clock. Moved earlier, the 299 seconds
  // could pass before its timeout began to count.
  ASSERT_TRUE(mcp::testing::WaitUntil([&] { return clock_.Sleepers() > sleepersBefore; }, 60s));
  clock_.Advance(299s);
  // The limit is 300 seconds, so after 299 the call must still be waiting. The 50 ms are real
  // time, giving a wrongly ended wait a chance to show.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // One more second ends it (a few more only if another sleeper was counted above).
  for (int i = 0; i < 400 && waiting.wait_for(20ms) != std::future_status::ready; ++i) clock_.Advance(1s);
  auto timedOut = waiting.get();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), "Connector 调用审批已超时");
  EXPECT_TRUE(service_->connectorGate().pendingConnectorApprovals().empty());

  // The caller going away ends the wait at once with the context's text.
  std::stop_source gone;
  auto abandoned = std::async(std::launch::async, [&] {
    return service_->connectorGate().awaitConnectorApproval(Ctx(CancelToken(gone.get_token())), "{}", "demo", "echo",
                                                            "cx_demo__echo");
  });
  // Cancelling only after the request is listed makes sure that a running wait is ended, and not a
  // call that found its token already cancelled at the start.
  ASSERT_TRUE(WaitPending(1));
  gone.request_stop();
  auto ended = abandoned.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "context canceled");
  EXPECT_TRUE(service_->connectorGate().pendingConnectorApprovals().empty());

  // Withdrawing Full Access rejects every waiter.
  std::vector<std::future<Status>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      return service_->connectorGate().awaitConnectorApproval(Ctx(), "{}", "demo", "echo", "cx_demo__echo");
    }));
  }
  ASSERT_TRUE(WaitPending(3));
  // The lowered level goes through SaveMCPConfig, the way a settings change is saved, and not
  // through the fixture's helper, because the rejection of waiting requests has to follow from
  // that save.
  auto cfg = service_->mcpConfig();
  cfg.PermissionLevel = 5;
  cfg.FullAccessConfirmed = false;
  (void)service_->mcpServer().SaveMCPConfig(cfg);
  for (auto& w : waiters) {
    // The destructor of a future from std::async waits for its thread, so a waiter left pending
    // would hang the whole test. On a timeout the failure is recorded and the approvals are
    // cancelled by hand, which lets get() return.
    if (w.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the lowered level did not reject the waiting approvals";
      service_->connectorGate().cancelConnectorApprovals();
    }
    auto st = w.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Connector 调用已被用户拒绝");
  }
}

TEST(ConnectorApprovalRules, ArgumentCutKeepsWholeCharacters) {
  // "é" is two bytes: placed across byte 4096 it goes whole.
  const std::string across = std::string(4095, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cx::canvasConnectorApprovalArguments(across), std::string(4095, 'a') + "\u2026");
  // Here the two bytes of the character end exactly at byte 4096, so it is kept and only the tail
  // is cut. In the case above they would take bytes 4096 and 4097, so the text stops at 4095.
  const std::string exact = std::string(4094, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cx::canvasConnectorApprovalArguments(exact), std::string(4094, 'a') + "\xC3\xA9" + "\u2026");
  // Text of exactly the limit is not cut and gets no ellipsis.
  EXPECT_EQ(cx::canvasConnectorApprovalArguments(std::string(4096, 'b')), std::string(4096, 'b'));
  EXPECT_EQ(cx::canvasConnectorApprovalArguments(" \n "), "");
  // An id is the given time, unless that is not above the last one used; then it is the last one
  // plus one. So 1000 gives 1000, a second 1000 gives 1001, and a clock set back to 999 gives
  // 1002. Ids stay unique and rising.
  cx::canvasConnectorApprovalIDs ids;
  auto a = ids.next(1000);
  auto b = ids.next(1000);
  auto c = ids.next(999);
  EXPECT_EQ(a.second, "connector-approval-1000");
  EXPECT_EQ(b.second, "connector-approval-1001");
  EXPECT_EQ(c.first, 1002u);
}

// ---- The gate ----

TEST_F(ConnectorGateTest, GateChecksInOrder) {
  // The checks run against one service in the order the gate makes them, and each part relies on
  // the access and automatic approval set just before it.
  REQUIRE_COMPONENT(EverythingMissing());
  Make(json::array({everythingEntry("every", false), everythingEntry("everyproj", true)}),
       {{"every", {{"enabled", true}}},
        {"everyproj", {{"enabled", true}}},
        {"compute-gpu", {{"connectorId", "compute"}, {"enabled", true}}}});
  cx::canvasConnectorManager* m = service_->connectorManager();
  ASSERT_NE(m, nullptr);

  // Without Full Access, even for a connected instance: refused, and the session suspended.
  ASSERT_TRUE(m->Connect(Ctx(), "every").status);
  SetFullAccess(false);
  auto blocked = service_->callConnectorToolWithRequest(Ctx(), nullptr, "every", "echo", R"({"message":"x"})", "");
  EXPECT_EQ(Code(blocked), "FULL_ACCESS_REQUIRED");
  // Refusing the call is not enough: the session opened by Connect must be dropped as well, so no
  // client is left that could still reach the server.
  EXPECT_EQ(m->runtime("every")->State, "blocked");
  EXPECT_FALSE(m->runtime("every")->Client);
  SetFullAccess(true, /*autoApprove=*/true);

  // A compute server is never addressed directly.
  EXPECT_EQ(Code(service_->callConnectorToolWithRequest(Ctx(), nullptr, "compute-gpu", "x", "{}", "")),
            "CONNECTOR_NOT_FOUND");
  // An unknown tool after one connect.
  EXPECT_EQ(Code(service_->callConnectorToolWithRequest(Ctx(), nullptr, "every", "nope", "{}", "")),
            "CONNECTOR_TOOL_NOT_FOUND");
  // Auto-approve: the call goes through without an approval; the result comes back unchanged.
  const size_t eventsBefore = sink_.payloads("canvas:connectors-changed").size();
  // The instance id is matched without regard to case, and the tool may be given by its public
  // name cx_every__echo as well as by its plain name echo.
  auto echoed = service_->callConnectorToolWithRequest(Ctx(), nullptr, "EVERY", "cx_every__echo",
                                                       R"({"message":"hi"})", "");
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
  EXPECT_EQ(textOf(*echoed), "Echo: hi");
  // Only events sent since the mark are looked at. None may carry a pending list, which shows that
  // an automatically approved call does not pass through the approval list even for a moment.
  for (size_t i = eventsBefore; i < sink_.payloads("canvas:connectors-changed").size(); ++i) {
    EXPECT_FALSE(sink_.payloads("canvas:connectors-changed")[i].contains("pendingApprovals"));
  }

  // A project connector without an open project: refused before any approval.
  SetFullAccess(true);
  // This call runs in the test's own thread with automatic approval off. It returns at all only
  // because the missing project is found before the user is asked; nobody here would answer a
  // request.
  auto noProject = service_->callConnectorToolWithRequest(Ctx(), nullptr, "everyproj", "echo", R"({"message":"x"})", "");
  EXPECT_EQ(Code(noProject), "CANVAS_PROJECT_REQUIRED");
  EXPECT_TRUE(service_->connectorGate().pendingConnectorApprovals().empty());
  // With a workspace root it asks; a rejection answers CONNECTOR_APPROVAL_REQUIRED.
  const std::string workspace = home_.Sub("ws");
  // Writing a file creates the directory, so the path handed to the call is a real workspace.
  WriteFileOrDie(workspace + "/keep", "");
  auto rejected = std::async(std::launch::async, [&] {
    return service_->callConnectorToolWithRequest(Ctx(), nullptr, "everyproj", "echo", R"({"message":"x"})",
                                                  workspace);
  });
  ASSERT_TRUE(WaitPending(1));
  ASSERT_TRUE(service_->connectorGate()
                  .ResolveConnectorApproval(service_->connectorGate().pendingConnectorApprovals()[0].ID, false)
                  .status);
  auto r = rejected.get();
  // The code comes from the gate and the text from the approval, so agents can act on a steady
  // code while people read the actual reason.
  EXPECT_EQ(Code(r), "CONNECTOR_APPROVAL_REQUIRED");
  EXPECT_EQ(r.error().text(), "Connector 调用已被用户拒绝");
  // "/" is never a workspace.
  EXPECT_EQ(Code(service_->callConnectorToolWithRequest(Ctx(), nullptr, "everyproj", "echo", "{}", "/")),
            "CANVAS_PROJECT_REQUIRED");

  // A server's own tool error comes back unchanged.
  SetFullAccess(true, /*autoApprove=*/true);
  // Automatic approval lets this call reach the server, and only the server can object to the
  // wrong argument name.
  auto toolError = service_->callConnectorToolWithRequest(Ctx(), nullptr, "every", "echo", R"({"wrong":1})", "");
  if (toolError) {
    EXPECT_TRUE(toolError->value("isError", false)) << toolError->dump();
  }

  // An AI context: no receipt and an old receipt are refused before any approval.
  SetFullAccess(true);
  // From here on the instance has an AI context, so calls need its current receipt. Both refused
  // calls run in this thread and would block if the approval came before the receipt check.
  ASSERT_TRUE(m->UpdateAIContext("every", "Only echo short texts"));
  auto required = service_->callConnectorToolWithRequest(Ctx(), nullptr, "every", "echo", "{}", "");
  EXPECT_EQ(Code(required), "CONNECTOR_CONTEXT_REQUIRED");
  auto stale = service_->callConnectorToolWithRequest(Ctx(CancelToken(), "connector-context-old"), nullptr, "every",
                                                      "echo", "{}", "");
  EXPECT_EQ(Code(stale), "CONNECTOR_CONTEXT_STALE");
  EXPECT_TRUE(service_->connectorGate().pendingConnectorApprovals().empty());
  // The current receipt passes to the approval.
  const std::string receipt = m->contextDetails("every")->ContextReceipt;
  auto passing = std::async(std::launch::async, [&] {
    return service_->callConnectorToolWithRequest(Ctx(CancelToken(), receipt), nullptr, "every", "echo",
                                                  R"({"message":"ok"})", "");
  });
  ASSERT_TRUE(WaitPending(1));
  ASSERT_TRUE(service_->connectorGate()
                  .ResolveConnectorApproval(service_->connectorGate().pendingConnectorApprovals()[0].ID, true)
                  .status);
  auto ok = passing.get();
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(textOf(*ok), "Echo: ok");
}

TEST_F(ConnectorGateTest, NoManagerAndEmptyList) {
  Make(json::array(), json::object());
  // With no connectors at all, the manifest version is 1, the items are still written as an empty
  // array, and the list of pending approvals is left out instead of being written empty.
  auto snapshot = service_->ListConnectors();
  EXPECT_EQ(snapshot.ToolManifestVersion, 1u);
  auto j = cx::canvasConnectorSnapshotToJSON(snapshot);
  EXPECT_TRUE(j["items"].is_array());
  EXPECT_FALSE(j.contains("pendingApprovals"));
}

// ---- Publication and the work context ----

TEST_F(ConnectorGateTest, PublicationFollowsTheRoutedTools) {
  // The manifest is stored in the state file, so the tools are routed without a session, and the
  // plain sh command is never asked to speak MCP. The first tool has a blank title and untrimmed
  // description, the second carries full data.
  const json tools = json::array({{{"name", "t1"}, {"title", " "}, {"description", "  first tool \n"}},
                                  {{"name", "t2"}, {"title", "Second"}, {"description", "second"},
                                   {"annotations", {{"readOnlyHint", true}}}}});
  const json manifest = {{"connectorVersion", "1"}, {"manifestVersion", 1}, {"tools", tools}};
  Make(json::array({{{"id", "shell"}, {"name", "Shell"}, {"enabled", true}, {"transport", "stdio"},
                     {"command", "sh"}, {"rolloutPercentage", 100}}}),
       {{"shell", {{"enabled", true}}}, {"compute", {{"enabled", true}}}}, {{"shell", manifest}});
  // The version is compared with this starting value, not with fixed numbers: starting the server
  // publishes once and gives before + 1, and the restart at the end gives before + 2.
  const uint64_t before = service_->connectorGate().connectorManifestVersion();
  ASSERT_TRUE(Peer::ensure(*service_));
  auto server = Peer::protocolServer(*service_);
  ASSERT_TRUE(server);
  // The stored names t1 and t2 are published with the cx_ prefix and the instance id, so equal
  // tool names from two connectors cannot collide.
  EXPECT_EQ(Peer::connectorToolNames(*service_), (std::set<std::string>{"cx_shell__t1", "cx_shell__t2"}));
  EXPECT_EQ(service_->connectorGate().connectorManifestVersion(), before + 1);
  // The compute tools are Canvas tools of their own, never republished as connector tools.
  size_t computeTools = 0;
  for (const auto& name : server->ToolNames()) computeTools += HasPrefix(name, "cx_compute__") ? 1 : 0;
  EXPECT_EQ(computeTools, 12u);
  // Nothing changed: nothing is published again.
  service_->connectorGate().handleConnectorRuntimeChanged();
  EXPECT_EQ(service_->connectorGate().connectorManifestVersion(), before + 1);
  // The catalogue of a_connector lists the same tools.
  auto all = service_->connectorGate().connectorToolCatalog("");
  ASSERT_TRUE(all.has_value());
  // The shell's two tools and the twelve stable compute tools.
  EXPECT_EQ(all->first.size(), 14u);
  EXPECT_EQ(all->second, before + 1);
  // A pattern without a star matches one exact name.
  auto one = service_->connectorGate().connectorToolCatalog("cx_shell__t2");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->first.size(), 1u);
  EXPECT_EQ(one->first[0]["connectorId"], "shell");
  // Each pattern breaks one rule: an upper-case prefix, a star that is not at the end, a length of
  // 3 + 126 = 129 characters, and no cx_ prefix.
  for (const std::string& bad : std::vector<std::string>{"CX_x", "cx_*a", "cx_" + std::string(126, 'a'), "x"}) {
    auto refused = service_->connectorGate().connectorToolCatalog(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "工具匹配模式无效；使用 cx_ 前缀和可选的末尾 *");
  }
  // 3 + 125 = 128 characters is the longest pattern accepted. A valid pattern that matches nothing
  // gives an empty list, not an error.
  EXPECT_TRUE(service_->connectorGate().connectorToolCatalog("cx_" + std::string(125, 'a')).has_value());
  EXPECT_TRUE(service_->connectorGate().connectorToolCatalog("cx_nothing*")->first.empty());

  // A restart publishes anew.
  Peer::stop(*service_);
  ASSERT_TRUE(Peer::ensure(*service_));
  EXPECT_EQ(service_->connectorGate().connectorManifestVersion(), before + 2);
}

TEST_F(ConnectorGateTest, WorkContextShowsThePermissionInForce) {
  // Besides the plain connector there are two hubs, compute and cloudmodels, each with one
  // instance that names its hub in connectorId. The checks below tell hubs and instances apart.
  Make(json::array({{{"id", "shell"}, {"name", "Shell"}, {"enabled", true}, {"transport", "stdio"},
                     {"command", "sh"}, {"rolloutPercentage", 100}}}),
       {{"shell", {{"enabled", true}}},
        {"compute", {{"enabled", true}}},
        {"compute-gpu", {{"connectorId", "compute"}, {"enabled", true}}},
        {"cloudmodels", {{"enabled", true}}},
        {"cloud-img", {{"connectorId", "cloudmodels"}, {"enabled", true}}}});
  SetFullAccess(false);
  json block;
  {
    // connectorWorkContextLocked expects its caller to hold the service lock. The inner block
    // releases it before the checks run.
    auto lock = Peer::lock(*service_);
    block = service_->connectorGate().connectorWorkContextLocked();
  }
  EXPECT_EQ(block["available"], true);
  EXPECT_EQ(block["toolManifestVersion"], block["connectorToolManifestVersion"]);
  std::set<std::string> ids;
  for (const auto& item : block["items"]) {
    ids.insert(item["id"].get<std::string>());
    // Without Full Access each connector stays listed but is marked as blocked, so an agent learns
    // that it exists and why it cannot be used.
    EXPECT_EQ(item["canvasPermission"], "workspace-write");
    EXPECT_EQ(item["effectivePermission"], "blocked");
    if (item["id"] == "compute") {
      EXPECT_FALSE(item.contains("alias"));
      EXPECT_EQ(item["summary"]["canonicalToolPrefix"], "cx_compute__");
    }
    if (item["id"] == "cloudmodels") {
      EXPECT_EQ(item["summary"]["services"], json::array());
    }
  }
  EXPECT_TRUE(ids.contains("shell"));
  // Instances of the two hubs get no items of their own; agents reach them through the hub's
  // tools.
  EXPECT_FALSE(ids.contains("compute-gpu"));
  EXPECT_FALSE(ids.contains("cloud-img"));
}

// The connectors block is kept between work contexts: every change of what it is made from
// shows in the next one, and a block asked for again unchanged is the same to the byte.
TEST_F(ConnectorGateTest, WorkContextConnectorsFollowEveryChange) {
  // The command does not exist yet, so the connector starts in the state blocked. The first step
  // below creates it.
  const std::string tool = home_.Sub("bin/tool");
  Make(json::array({{{"id", "tool"}, {"name", "Tool"}, {"enabled", true}, {"transport", "stdio"},
                     {"command", tool}, {"rolloutPercentage", 100}}}),
       {{"tool", {{"enabled", true}}}});
  // The lock is taken anew for each block and released on return, because the steps between two
  // blocks change the service themselves and need it free.
  auto block = [&] {
    auto lock = Peer::lock(*service_);
    return service_->connectorGate().connectorWorkContextLocked();
  };
  // Gives a copy of the item, or null when the id is not listed, which is how the steps check that
  // a connector appeared or went away.
  auto item = [](const json& b, const std::string& id) -> json {
    for (const auto& i : b["items"]) {
      if (i["id"] == id) return i;
    }
    return nullptr;
  };
  cx::canvasConnectorManager* m = service_->connectorManager();
  ASSERT_NE(m, nullptr);

  const json first = block();
  // The encoded text is compared, not the json values, because two equal values may still differ
  // in how they are written.
  EXPECT_EQ(EncodeJSON(block(), -1), EncodeJSON(first, -1));
  EXPECT_EQ(item(first, "tool")["state"], "blocked");
  EXPECT_EQ(item(first, "tool")["canvasPermission"], "full-access");
  EXPECT_EQ(item(first, "tool")["effectivePermission"], "connector_default");

  // One change, with the check of the next block made after it.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<void(const json&)> check;
  };
  // The steps build on each other and must stay in this order: ssh-web is added before it is
  // renamed, given a context and removed, and the tool connector's permission is checked while
  // Full Access is on only before the withdrawal.
  const Step steps[] = {
      {"the connector's command appears on the machine",
       [&] {
         WriteFileOrDie(tool, "#!/bin/sh\n");
         // The file alone is not enough; the command counts as present only when it can be
         // executed.
         ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
       },
       [&](const json& b) { EXPECT_EQ(item(b, "tool")["state"], "disconnected"); }},
      {"a connector is added",
       [&] {
         cx::CanvasConnectorConfigRequest r;
         // The alias web becomes the instance id ssh-web, which the following steps use.
         r.Alias = "web";
         ASSERT_TRUE(m->CreateSSHInstance(r).status);
       },
       [&](const json& b) { EXPECT_FALSE(item(b, "ssh-web").is_null()); }},
      {"a connector is renamed",
       [&] {
         cx::CanvasConnectorConfigRequest r;
         r.InstanceID = "ssh-web";
         r.DisplayName = "Web box";
         ASSERT_TRUE(m->Configure(r).status);
       },
       [&](const json& b) { EXPECT_EQ(item(b, "ssh-web")["name"], "Web box"); }},
      {"a connector's AI context changes",
       [&] { ASSERT_TRUE(m->UpdateAIContext("ssh-web", "deploy only to staging")); },
       [&](const json& b) { EXPECT_EQ(item(b, "ssh-web")["aiContext"], "deploy only to staging"); }},
      {"a connector is removed",
       [&] { ASSERT_TRUE(m->DeleteSSHInstance("ssh-web").status); },
       [&](const json& b) { EXPECT_TRUE(item(b, "ssh-web").is_null()); }},
      {"Full Access is withdrawn",
       [&] { SetFullAccess(false); },
       [&](const json& b) {
         EXPECT_EQ(item(b, "tool")["canvasPermission"], "workspace-write");
         EXPECT_EQ(item(b, "tool")["effectivePermission"], "blocked");
       }},
      {"the tool manifest is published anew",
       [&] { ASSERT_TRUE(Peer::ensure(*service_)); },
       [&](const json& b) {
         EXPECT_EQ(b["toolManifestVersion"], service_->connectorGate().connectorManifestVersion());
         EXPECT_NE(b["toolManifestVersion"], first["toolManifestVersion"]);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Asking for a block just before the change makes sure one is being kept, so a change that
    // fails to replace it shows up as an equal block. Asking again afterwards checks that the new
    // block is kept as well.
    const json before = block();
    step.change();
    const json after = block();
    EXPECT_NE(after, before);
    step.check(after);
    EXPECT_EQ(EncodeJSON(block(), -1), EncodeJSON(after, -1));
  }
}

// Work contexts read beside each other while a connector keeps changing: the shared block is
// never one older than a reader has already seen, and once the changes stop every reader sees
// the last one.
TEST_F(ConnectorGateTest, WorkContextConnectorsReadBesideChangesNeverGoBack) {
  Make(json::array(), json::object());
  cx::canvasConnectorManager* m = service_->connectorManager();
  ASSERT_NE(m, nullptr);
  cx::CanvasConnectorConfigRequest created;
  created.Alias = "web";
  ASSERT_TRUE(m->CreateSSHInstance(created).status);
  // The number in the connector's name, -1 without the connector.
  auto nameNumber = [&] {
    json block;
    {
      // The hold is shared, unlike the lock of the tests above, so that the eight readers can
      // build or read the block at the same time.
      auto reader = Peer::holdShared(*service_);
      block = service_->connectorGate().connectorWorkContextLocked();
    }
    for (const auto& i : block["items"]) {
      const std::string name = i.value("name", "");
      // Skips the four characters of "Web ", so "Web 17" gives 17.
      if (i["id"] == "ssh-web" && HasPrefix(name, "Web ")) return std::stoi(name.substr(4));
    }
    return -1;
  };
  auto rename = [&](int n) {
    cx::CanvasConnectorConfigRequest r;
    r.InstanceID = "ssh-web";
    r.DisplayName = fmt::format("Web {}", n);
    return static_cast<bool>(m->Configure(r).status);
  };
  // The first name is set before any reader starts. Without it the readers would get -1, which is
  // below their starting value of 0 and would be recorded as a step back.
  ASSERT_TRUE(rename(0));

  constexpr int kReaders = 8;
  constexpr int kRenames = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Each reader writes only to its own entries of faults and last, so they need no lock. This
  // thread reads them after the joins.
  std::vector<std::string> faults[kReaders];
  int last[kReaders];
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // The reader's number is captured by value, since the loop variable changes while the threads
    // are starting.
    readers.emplace_back([&, r] {
      int seen = 0;
      while (!stop) {
        const int n = nameNumber();
        // A number below one this reader has already seen means that an older block replaced a
        // newer one, for instance when a slow reader stored what it had built before a rename.
        if (n < seen) faults[r].push_back(fmt::format("Web {} after Web {}", n, seen));
        seen = std::max(seen, n);
        ++reads;
      }
      // This read follows stop, which is set only after the last rename has returned, so it must
      // give the final number, 40.
      last[r] = nameNumber();
    });
  }
  for (int n = 1; n <= kRenames; ++n) {
    EXPECT_TRUE(rename(n));
    // Each name is read a few times before the next.
    const int until = reads + kReaders;
    while (reads < until) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) {
    // front() is reached only when the expectation fails, and then the list has at least one
    // entry, because the text after the macro is not evaluated on success.
    EXPECT_TRUE(faults[r].empty()) << "reader " << r << ": " << faults[r].front();
    EXPECT_EQ(last[r], kRenames) << "reader " << r;
  }
}

TEST(ConnectorSummaryRules, FullServerAccessAndServices) {
  cx::CanvasConnector ssh;
  ssh.ID = "ssh";
  ssh.ConnectorID = "ssh";
  ssh.AccessLevel = "full_server_access";
  ssh.AllowedPaths = {"/srv"};
  // With full server access the paths listed on the connector no longer limit anything, so the
  // summary shows the root in place of /srv and leaves the descriptions empty.
  json s = cx::safeConnectorSummaryWithPermission("full-access", "full_server_access", "full_server_access", ssh);
  EXPECT_EQ(s["allowed_paths"], json::array({"/"}));
  EXPECT_EQ(s["allowed_path_descriptions"], json::object());

  cx::CanvasConnectorSnapshot snapshot;
  auto service = [](std::string id, std::string state, json cloud) {
    cx::CanvasConnector c;
    c.ID = std::move(id);
    c.ConnectorID = "cloudmodels";
    c.State = std::move(state);
    c.CloudConfig = std::move(cloud);
    return c;
  };
  const json examples = {{"examples", json::array({"curl a", "curl b"})}};
  // Only two of the five qualify. cloud-c is not connected, cloud-d has no examples, and the last
  // is the hub itself, whose id equals its connector id. cloud-b is given before cloud-a to show
  // that the routes are sorted by id.
  snapshot.Items = {service("cloud-b", "connected", examples), service("cloud-a", "connected", examples),
                    service("cloud-c", "disconnected", examples), service("cloud-d", "connected", json::object()),
                    service("cloudmodels", "connected", examples)};
  json routes = cx::cloudServiceAgentRoutes(snapshot);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]["serviceId"], "cloud-a");
  // The count is the number of saved examples, two here. As the service has no description of its
  // own, a standard text is used.
  EXPECT_EQ(routes[0]["requestCount"], 2);
  EXPECT_EQ(routes[0]["description"], "根据官方调用示例使用此云端服务");
  EXPECT_EQ(routes[0]["tool"], "cx_cloudmodels__service_describe");
}

// ---- Agents coming in ----

TEST_F(ConnectorGateTest, SDKClientSeesCallsAndLosesConnectorTools) {
  REQUIRE_COMPONENT(EverythingMissing());
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  Make(json::array({everythingEntry("every", false)}), {{"every", {{"enabled", true}}}});
  ASSERT_TRUE(service_->creation().CreateWebProject("html", {}).has_value());
  ASSERT_TRUE(Peer::ensure(*service_));
  // Read after the server has started, because CurrentPort is the port it really listens on. The
  // token is the one clients must send as a bearer token.
  const mcp::CanvasMCPConfig cfg = service_->mcpConfig();
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", cfg.CurrentPort);
  const json headers = {{"Authorization", "Bearer " + cfg.Token}};
  auto call = [](std::string name, json args, json meta = nullptr) {
    json step = {{"op", "callTool"}, {"client", "a"}, {"name", std::move(name)}, {"arguments", std::move(args)}};
    if (!meta.is_null()) step["meta"] = std::move(meta);
    return step;
  };

  // Results come in the order of the steps: 0 is the connect, 1 the tool list, 2 the work context,
  // 3 and 4 the start and end of the echo call, 5 to 7 the a_connector calls, and 8 and 9 the
  // confirmations. A step put in between shifts the checks below.
  json scenario = {
      {"timeoutMs", 120000},
      {"steps", json::array({
                    {{"op", "connect"}, {"client", "a"}, {"url", url}, {"headers", headers}},
                    {{"op", "listTools"}, {"client", "a"}},
                    call("get_work_context", json::object()),
                    {{"op", "startCall"}, {"client", "a"}, {"as", "echo"}, {"name", "cx_every__echo"},
                     {"arguments", {{"message", "from sdk"}}}},
                    {{"op", "awaitCall"}, {"as", "echo"}},
                    call("a_connector", {{"action", "discover"}, {"pattern", "cx_every__e*"}}),
                    call("a_connector", {{"action", "call"}, {"name", "CX_EVERY__ECHO"}, {"arguments", json::object()}}),
                    call("a_connector", {{"action", "other"}}),
                    call("confirm_connector_context", {{"instanceId", " EVERY "}, {"contextReceipt", "anything"}}),
                    call("confirm_connector_context", {{"instanceId", " "}, {"contextReceipt", ""}}),
                })}};
  // Connecting publishes the instance's tools (a new publication raises the version).
  const uint64_t before = service_->connectorGate().connectorManifestVersion();
  ASSERT_TRUE(service_->connectorManager()->Connect(Ctx(), "every").status);
  EXPECT_TRUE(Peer::connectorToolNames(*service_).contains("cx_every__echo"));
  EXPECT_GT(service_->connectorGate().connectorManifestVersion(), before);
  // The driver waits at the echo call until the approval is given, and this thread gives it, so
  // the driver must run beside it. Waiting for the driver first would leave both sides stuck.
  auto driver = std::async(std::launch::async, [&] { return mcp::testing::RunDriver(scenario); });
  ASSERT_TRUE(WaitPending(1));
  const auto approval = service_->connectorGate().pendingConnectorApprovals()[0];
  EXPECT_EQ(approval.PublicName, "cx_every__echo");
  // The user is shown the connector's display name, while the tool name carries its id.
  EXPECT_EQ(approval.ConnectorName, "Everything every");
  ASSERT_TRUE(service_->connectorGate().ResolveConnectorApproval(approval.ID, true).status);
  auto out = driver.get();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  const json& results = (*out)["results"];
  ASSERT_EQ((*out)["ok"], true) << out->dump(2);

  // The approved call is in the tool-call log beside the MCP tool calls: the approval and
  // the finished call, each naming the connector and its tool.
  std::vector<std::string> connectorSteps;
  const auto logs = service_->callRecord().ListLogs(0);  // held: the loop reads inside it
  ASSERT_TRUE(logs.has_value());
  for (const auto& e : *logs) {
    if (e.callType == "connector") connectorSteps.push_back(e.toolName + " " + e.result);
  }
  ASSERT_GE(connectorSteps.size(), 2u);
  // The list is newest first, so the finished call stands before the approval although the
  // approval came earlier. Taking the last two entries picks the oldest connector entries,
  // whatever was logged after them.
  EXPECT_EQ(std::vector<std::string>(connectorSteps.end() - 2, connectorSteps.end()),
            (std::vector<std::string>{"every/echo ok", "every/echo approved"}));
  // The live events name the MCP client as its initialize request did; the stored entries
  // keep their own attribution.
  bool named = false;
  for (const auto& ev : sink_.payloads("canvas:log-appended")) {
    named = named || (ev["log"]["toolName"] == "every/echo" && ev.contains("clientName") && ev["clientName"].is_string() &&
                      !ev["clientName"].get<std::string>().empty());
  }
  EXPECT_TRUE(named);

  std::set<std::string> names;
  for (const auto& t : results[1]["tools"]) names.insert(t["name"].get<std::string>());
  EXPECT_TRUE(names.contains("cx_every__echo"));
  EXPECT_TRUE(names.contains("a_connector"));
  EXPECT_TRUE(names.contains("confirm_connector_context"));
  for (const auto& t : results[1]["tools"]) {
    if (t["name"] == "cx_every__echo") {
      // The prefix tells an agent which connector a tool belongs to, using the instance id and not
      // the display name.
      EXPECT_TRUE(HasPrefix(t["description"].get<std::string>(), "[every Connector] "));
    }
  }
  const json& wc = results[2]["result"]["structuredContent"]["connectors"];
  bool listed = false;
  for (const auto& item : wc["items"]) listed = listed || item["id"] == "every";
  EXPECT_TRUE(listed) << wc.dump();
  // The server's result, unchanged.
  EXPECT_EQ(textOf(results[4]["result"]), "Echo: from sdk");
  EXPECT_FALSE(results[4]["result"].value("isError", false));
  const json& discovered = results[5]["result"]["structuredContent"];
  EXPECT_EQ(discovered["pattern"], "cx_every__e*");
  // The pattern ends in a star and matches by prefix; of the server's tools only echo begins with
  // e.
  ASSERT_EQ(discovered["tools"].size(), 1u);
  EXPECT_EQ(discovered["tools"][0]["name"], "cx_every__echo");
  EXPECT_EQ(results[6]["result"]["isError"], true);
  // a_connector wants the public name exactly as published, so the upper-case form is not found,
  // whereas the instance id given to the confirmation below is accepted in any case and trimmed.
  EXPECT_EQ(results[6]["result"]["structuredContent"]["error"]["code"], "CONNECTOR_TOOL_NOT_FOUND");
  EXPECT_EQ(results[7]["result"]["structuredContent"]["error"]["code"], "CONNECTOR_INVALID_REQUEST");
  // This connector has no AI context, so there is nothing to compare the receipt with and any text
  // confirms it.
  EXPECT_EQ(results[8]["result"]["structuredContent"]["confirmed"], true);
  EXPECT_EQ(results[8]["result"]["structuredContent"]["instanceId"], "every");
  EXPECT_EQ(results[9]["result"]["isError"], true);
  EXPECT_EQ(results[9]["result"]["structuredContent"]["error"]["message"], "instanceId 不能为空");

  // Full Access withdrawn: the same call is refused as a tool result and the session is closed.
  SetFullAccess(false);
  // A new client connects with the same address and token and gets in. The withdrawal is therefore
  // answered at the call, as a tool result with a code, and not as a failed connection.
  json refusedScenario = {
      {"steps", json::array({
                    {{"op", "connect"}, {"client", "a"}, {"url", url}, {"headers", headers}},
                    call("cx_every__echo", {{"message", "again"}}),
                })}};
  auto refused = mcp::testing::RunDriver(refusedScenario);
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  const json& r = (*refused)["results"][1]["result"];
  EXPECT_EQ(r["isError"], true) << refused->dump(2);
  EXPECT_EQ(r["structuredContent"]["error"]["code"], "FULL_ACCESS_REQUIRED");
  EXPECT_FALSE(service_->connectorManager()->runtime("every")->Client);
}

TEST_F(ConnectorGateTest, CurlReachesTheSameGateThroughTheEndpoint) {
  REQUIRE_COMPONENT(EverythingMissing());
  REQUIRE_COMPONENT(LookPath("curl") ? std::string() : std::string("curl is not installed"));
  Make(json::array({everythingEntry("every", false)}), {{"every", {{"enabled", true}}}});
  // Automatic approval is on for the first part, so that each curl can finish by itself without
  // anyone answering.
  SetFullAccess(true, /*autoApprove=*/true);
  auto endpoint = service_->connectorGate().AgentEndpoint();
  ASSERT_TRUE(endpoint.has_value());
  const std::string path = service_->connectorGate().AgentEndpointPath();
  // Agents learn the port and token from this file, so the test reads them from it too and not
  // from the service.
  auto file = ParseJSON(ReadFileOrEmpty(path));
  ASSERT_TRUE(file.has_value());
  const int port = (*file)["port"];
  const std::string token = (*file)["token"];
  // The line goes through a shell with the body in single quotes, so neither the body nor the
  // token may contain one. Errors are printed even in silent mode, which makes a failed request
  // visible in the output.
  auto curl = [&](const std::string& method, const std::string& route, const std::string& body,
                  const std::string& extra = "") {
    std::string line = fmt::format("curl -sS -X {} -H 'Authorization: Bearer {}' {} ", method, token, extra);
    if (!body.empty()) line += "-H 'Content-Type: application/json' --data-binary '" + body + "' ";
    line += fmt::format("http://127.0.0.1:{}{}", port, route);
    return RunShell(line).output;
  };
  auto status = ParseJSON(curl("GET", "/v1/status", ""));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["data"]["fullAccess"], true);
  auto discover = ParseJSON(curl("POST", "/v1/discover", R"({"schemaVersion":1,"instance":"every"})"));
  ASSERT_TRUE(discover.has_value());
  EXPECT_EQ((*discover)["data"]["items"].size(), 1u);
  auto context = ParseJSON(curl("POST", "/v1/context", R"({"schemaVersion":1,"instanceId":"every"})"));
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ((*context)["ok"], true);
  const std::string reply =
      curl("POST", "/v1/call", R"({"schemaVersion":1,"instanceId":"every","toolName":"echo","arguments":{"message":"curl"}})");
  // A reply is one line of JSON closed by a single newline, so a script can read it line by line.
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1) << reply;
  auto called = ParseJSON(reply);
  ASSERT_TRUE(called.has_value()) << reply;
  EXPECT_EQ((*called)["ok"], true) << reply;
  EXPECT_EQ(textOf((*called)["data"]), "Echo: curl");
  // The token is right here; the Origin header alone gets the request refused, since browsers send
  // it and command-line agents do not.
  auto origin = ParseJSON(curl("GET", "/v1/status", "", "-H 'Origin: http://evil.example'"));
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ((*origin)["error"]["code"], "CONNECTOR_AGENT_ORIGIN_REJECTED");

  // A waiting call ends as soon as its curl goes away.
  SetFullAccess(true);
  // Nobody answers this call, so curl gives up after its ten seconds and closes the connection.
  // The pending approval must then vanish without an answer and long before its own timeout, which
  // could not pass anyway while the fake clock stands still.
  auto waiting = std::async(std::launch::async, [&] {
    return curl("POST", "/v1/call", R"({"schemaVersion":1,"instanceId":"every","toolName":"echo","arguments":{}})",
                "--max-time 10");
  });
  ASSERT_TRUE(WaitPending(1));
  (void)waiting.get();
  EXPECT_TRUE(mcp::testing::WaitUntil([&] { return service_->connectorGate().pendingConnectorApprovals().empty(); }, 60s));

  // Closing the Canvas removes the file.
  ASSERT_TRUE(service_->Close());
  EXPECT_TRUE(ReadFileOrEmpty(path).empty());
}

// The interface's cloud-service operations: the check needs Full Access; the save does not.
TEST_F(ConnectorGateTest, CloudServiceOperations) {
  Make(json::array(), json::object());
  SetFullAccess(false);
  // The instance does not exist yet, but the answer is about Full Access, so the permission is
  // checked first.
  EXPECT_EQ(service_->connectorOps().CheckCloudConnection(CancelToken(), "cloudmodels-x").Error,
            "云端服务连接测试需要 Full Access 宿主权限");
  cx::CanvasConnectorConfigRequest create;
  // The alias x becomes the instance id cloudmodels-x.
  create.Alias = "x";
  ASSERT_TRUE(service_->connectorOps().ConnectorHub()->CreateCloudInstance(create).status);
  cx::CanvasCloudConfigRequest save;
  save.InstanceID = "cloudmodels-x";
  // The example is only stored here; neither the save nor the checks in this test have to reach
  // its address.
  save.Instructions = "curl http://127.0.0.1:9/v1";
  auto saved = service_->connectorOps().SaveCloudConfig(save);
  // Full Access is still off, so this shows that saving a configuration does not depend on it.
  ASSERT_TRUE(saved.status) << saved.status.error().text();
  save.InstanceID = "cloudmodels-none";
  EXPECT_EQ(service_->connectorOps().SaveCloudConfig(save).status.error().text(), "云端服务不存在");
  SetFullAccess(true);
  // With access granted, checking an id that has nothing saved asks for the examples and the token
  // first, whereas the save above reports the same id as not existing.
  EXPECT_EQ(service_->connectorOps().CheckCloudConnection(CancelToken(), "cloudmodels-none").Error,
            "请先保存调用示例及其所需的 Token");
}

}  // namespace
}  // namespace quarnel::canvas
