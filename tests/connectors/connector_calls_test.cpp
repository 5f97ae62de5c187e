// Routed tools and connector calls: visibility, name resolution, calls against the reference
// MCP server over stdio (serialised per instance, logged with their duration, a killed child
// detached and reconnected), SSH time-outs, the compute route, suspension, the self-check,
// auto-start and a shutdown that does not wait for calls that never return.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <set>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "client_test_support.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using mcp::testing::EverythingDir;
using mcp::testing::NodePath;
using mcp::testing::WaitUntil;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Registry, State and Tokens write the files a manager is built from, so the tests call them
// before Make. The manager is the last member and is therefore destroyed first, while the clock it
// may point to, the counter its callback raises and the directory still exist.
struct ConnectorCallsFixture {
  TempDir dir;
  std::string root = dir.Sub("connectors");
  std::atomic<int> changes{0};
  FakeClock clock{SystemClock().Now()};
  std::unique_ptr<canvasConnectorManager> m;

  void Registry(const json& items) {
    WriteFileOrDie(root + "/registry/catalog.json", json{{"schemaVersion", 2}, {"items", items}}.dump());
  }
  // The manifests are saved tool lists by instance id. They give an instance tools to route before
  // it has ever connected.
  void State(const json& instances, const json& manifests = json::object()) {
    WriteFileOrDie(root + "/state.json",
                   json{{"schemaVersion", 5}, {"instances", instances}, {"manifests", manifests}}.dump());
  }
  void Tokens(const json& tokens) { WriteFileOrDie(root + "/credentials.json", json{{"tokens", tokens}}.dump()); }
  // Platform facts are fixed so that results do not depend on the machine. The fake clock is
  // needed where a test compares logged durations exactly; the tests against real child processes
  // keep the real one. A second call would replace the manager of the first.
  canvasConnectorManager& Make(bool fakeClock = false) {
    canvasConnectorManagerOptions o;
    o.secretStoreDir = dir.Sub("secrets");
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    if (fakeClock) o.clock = &clock;
    auto made = newCanvasConnectorManager(root, [this] { ++changes; }, o);
    EXPECT_TRUE(made) << made.error().text();
    m = std::move(*made);
    return *m;
  }
  // Fills in nothing but the cancel token. The compute test relies on this: its first call must be
  // refused for lack of a project.
  canvasConnectorCallContext Ctx(CancelToken cancel = CancelToken()) const { return {cancel, "", std::nullopt}; }
  std::vector<std::string> Logs(const std::string& id) const { return m->instances().at(id).Logs; }
  // The last call line: a catalog refresh announced by the server may log after the call.
  std::string LastCallLog(const std::string& id) const {
    // Walks from the newest line back. Without any call line the result is empty, which matches
    // none of the expected patterns.
    const auto logs = Logs(id);
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
      if (it->find("Connector 调用") != std::string::npos) return *it;
    }
    return "";
  }
  int CountLogs(const std::string& id, std::string_view text) const {
    int n = 0;
    for (const auto& line : Logs(id)) n += line.find(text) != std::string::npos;
    return n;
  }
  // Probes the lock by trying to take it, and gives it back at once when it was free. Do not call
  // this on a thread that already holds the lock: try_lock on a std::mutex one owns is undefined.
  bool OperationHeld(const std::string& id) const {
    std::mutex& mu = m->operationLock(id);
    if (!mu.try_lock()) return true;
    mu.unlock();
    return false;
  }
};

// The marker goes into the child's environment, where ProcessesWithMarker can find the process
// again. Tests use this to kill the child and to prove that it is gone.
json stdioEverything(const std::string& id, const std::string& marker) {
  return {{"id", id},
          {"name", "Everything"},
          {"enabled", true},
          {"transport", "stdio"},
          {"version", "1.0.0"},
          {"command", NodePath()},
          {"args", {EverythingDir() + "/dist/index.js", "stdio"}},
          {"env", {{"CX_MARKER", marker}}},
          {"rolloutPercentage", 100}};
}

// Reads the first content item only. Results of another shape give an empty string, so a wrong
// answer shows up as a failed comparison instead of an exception.
std::string textOf(const json& result) {
  if (!result.is_object() || !result.contains("content") || result["content"].empty()) return "";
  return result["content"][0].value("text", "");
}

// ---- Pure rules ----

TEST(ConnectorCallRules, TimeoutTable) {
  // The value must be a positive whole number, and is then capped at 120 seconds. Text, fractions,
  // zero, negatives and arguments that are not a JSON object fall back to 30. The last row is the
  // largest unsigned 64-bit value: it must reach the cap, not wrap round to a negative number and
  // end up at 30.
  struct Case {
    std::string args;
    int seconds;
  } cases[] = {
      {R"({"timeoutSeconds":5})", 5},   {R"({"timeoutSeconds":500})", 120}, {R"({"timeoutSeconds":120})", 120},
      {R"({"timeoutSeconds":"5"})", 30}, {"{}", 30},                         {"", 30},
      {R"({"timeoutSeconds":0})", 30},  {R"({"timeoutSeconds":-3})", 30},   {R"({"timeoutSeconds":2.5})", 30},
      {"[1]", 30},                       {"not json", 30},
      {R"({"timeoutSeconds":18446744073709551615})", 120},
  };
  for (const auto& c : cases) EXPECT_EQ(canvasConnectorCallTimeout(c.args).count(), c.seconds) << c.args;
}

TEST(ConnectorCallRules, DisconnectRule) {
  const Error plain("upstream refused");
  // In the first three rows the code alone decides, after trimming, since the text is just "x".
  // The CONNECTOR_CALL_FAILED rows depend on the text, matched without regard to case. A timeout
  // keeps the session, because a slow call does not show that the channel is broken.
  struct Case {
    std::string code;
    std::string text;
    bool detach;
  } cases[] = {
      {"SSH_TCP_UNREACHABLE", "x", true},
      {" CONNECTOR_NOT_CONNECTED ", "x", true},
      {"CONNECTOR_CONNECT_FAILED", "x", true},
      {"CONNECTOR_CALL_FAILED", "write: BROKEN PIPE", true},
      {"CONNECTOR_CALL_FAILED", "connection closed: EOF", true},
      {"CONNECTOR_CALL_FAILED", "read: Unexpected EOF", true},
      {"CONNECTOR_CALL_FAILED", "use of closed network connection", true},
      {"CONNECTOR_TIMEOUT", "context deadline exceeded", false},
      {"CONNECTOR_CALL_FAILED", "upstream refused", false},
  };
  for (const auto& c : cases) {
    Error err(c.text);
    EXPECT_EQ(canvasConnectorCallShouldDisconnect(c.code, &err), c.detach) << c.code << " " << c.text;
  }
  // Without an error there is nothing to detach for, even with a code that otherwise would.
  EXPECT_FALSE(canvasConnectorCallShouldDisconnect("CONNECTOR_NOT_CONNECTED", nullptr));
}

// ---- Visibility ----

TEST(ConnectorRoutedTools, VisibilityRules) {
  ConnectorCallsFixture f;
  const json tools = json::array({{{"name", "t1"}}, {{"name", "T2"}}});
  // Each entry stands for one rule: svca needs a bearer token and has none, svcb has one, the
  // command of gone does not exist, off is disabled in the state below, and shell has all it
  // needs.
  f.Registry(json::array({
      {{"id", "svca"}, {"name", "A"}, {"enabled", true}, {"transport", "streamable-http"}, {"authType", "bearer"},
       {"serverUrl", "http://127.0.0.1:9/mcp"}, {"rolloutPercentage", 100}},
      {{"id", "svcb"}, {"name", "B"}, {"enabled", true}, {"transport", "streamable-http"}, {"authType", "bearer"},
       {"serverUrl", "http://127.0.0.1:9/mcp"}, {"rolloutPercentage", 100}},
      {{"id", "gone"}, {"name", "Gone"}, {"enabled", true}, {"transport", "stdio"},
       {"command", "quarnel-missing-command"}, {"rolloutPercentage", 100}},
      {{"id", "off"}, {"name", "Off"}, {"enabled", true}, {"transport", "stdio"}, {"command", "sh"},
       {"rolloutPercentage", 100}},
      {{"id", "shell"}, {"name", "Shell"}, {"enabled", true}, {"transport", "stdio"}, {"command", "sh"},
       {"rolloutPercentage", 100}},
  }));
  f.Tokens({{"svcb", "tok"}});
  // Every listed instance gets the same tools, so a difference in routing comes from the instance
  // and not from its manifest. ssh is left without a manifest.
  json manifest = {{"connectorVersion", "1"}, {"manifestVersion", 1}, {"tools", tools}};
  f.State(
      {{"svca", {{"enabled", true}}},
       {"svcb", {{"enabled", true}}},
       {"gone", {{"enabled", true}}},
       {"off", {{"enabled", false}}},
       {"shell", {{"enabled", true}}},
       {"ssh", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}}},
       {"compute-gpu", {{"connectorId", "compute"}, {"enabled", true}, {"serverUrl", "http://127.0.0.1:8188"}}}},
      {{"svca", manifest}, {"svcb", manifest}, {"gone", manifest}, {"off", manifest}, {"shell", manifest},
       {"compute-gpu", manifest}});
  auto& m = f.Make();
  // The set shows which instances route anything. The vector keeps the names in the order the
  // manager returned them, which the sort check needs.
  std::set<std::string> instances;
  std::vector<std::string> publics;
  for (const auto& t : m.RoutedTools()) {
    instances.insert(t.ConnectorID);
    publics.push_back(t.Public);
  }
  // The logical compute instance routes its twelve stable tools; its servers route nothing.
  EXPECT_EQ(instances, (std::set<std::string>{"svcb", "shell", "compute"}));
  EXPECT_TRUE(std::is_sorted(publics.begin(), publics.end()));
  // Two tools each from svcb and shell, plus the twelve of compute: 2 + 2 + 12 = 16.
  EXPECT_EQ(publics.size(), 16u);

  // Upstream names match exactly; a public name in any case.
  EXPECT_TRUE(m.RoutedTool(" SHELL ", "T2"));
  // The instance id was trimmed and matched without case just above, but the tool name is not: the
  // manifest has "T2", so "t2" finds nothing.
  EXPECT_FALSE(m.RoutedTool("shell", "t2"));
  // A public name is "cx_", the instance id, "__" and the upstream tool name.
  EXPECT_EQ(m.RoutedTool("shell", "t1")->Public, "cx_shell__t1");
  EXPECT_FALSE(m.RoutedTool("gone", "t1"));
  EXPECT_FALSE(m.RoutedTool("compute-gpu", "t1"));

  // A visible instance whose connect failed is still routed.
  auto blocked = m.Connect(f.Ctx(), "svcb");  // nothing listens on port 9
  ASSERT_FALSE(blocked.status);
  EXPECT_TRUE(m.RoutedTool("svcb", "t1"));
}

// ---- Calls against the reference server ----

TEST(ConnectorCalls, EverythingOverStdio) {
  REQUIRE_COMPONENT(mcp::testing::EverythingUnavailable());
  ConnectorCallsFixture f;
  // Each instance has its own marker, so that the kill further down hits the child of the first
  // one only.
  const std::string marker = mcp::testing::NewMarker();
  const std::string marker2 = mcp::testing::NewMarker();
  f.Registry(json::array({stdioEverything("everything", marker), stdioEverything("second", marker2)}));
  auto& m = f.Make();
  // These calls run on the real clock, so the pattern fixes the shape of the duration and leaves
  // its number and unit open.
  const std::regex success(R"(Connector 调用 connector=everything tool=echo duration=[0-9.]+(ms|s|µs|ns) result=success)");

  // Not connected and no tools known: the call connects, then calls.
  auto echoed = m.Call(f.Ctx(), "Everything", "echo", R"({"message":"hi"})");
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(textOf(*echoed), "Echo: hi");
  EXPECT_EQ(m.runtime("everything")->State, "connected");
  const std::string called = f.LastCallLog("everything");
  EXPECT_TRUE(std::regex_search(called, success)) << called;
  // By the time the call returns, its log line has also been written to the state file.
  EXPECT_TRUE(ReadFileOrEmpty(f.root + "/state.json").find("result=success") != std::string::npos);

  // The public name in any case; the upstream name only exactly.
  auto byPublic = m.CallWithReceipt(f.Ctx(), "everything", "CX_EVERYTHING__ECHO", "", R"({"message":"up"})");
  ASSERT_TRUE(byPublic) << byPublic.error().text();
  EXPECT_EQ(textOf(*byPublic), "Echo: up");
  auto wrongCase = m.Call(f.Ctx(), "everything", "ECHO", "{}");
  ASSERT_FALSE(wrongCase);
  EXPECT_EQ(wrongCase.error().code(), "CONNECTOR_TOOL_NOT_FOUND");
  EXPECT_EQ(wrongCase.error().message(), "Connector 工具不存在或当前权限不允许调用");

  // Calls on one instance hold its operation lock; two instances run side by side.
  std::stop_source stopA, stopB;
  // The operation would run for 60 seconds and is ended through the stop sources instead. A future
  // from std::async waits for its task in its destructor, so leaving the test early also waits for
  // these calls.
  const std::string longArgs = R"({"duration":60,"steps":1})";
  auto a = std::async(std::launch::async, [&] {
    return m.Call(f.Ctx(CancelToken(stopA.get_token())), "everything", "trigger-long-running-operation", longArgs);
  });
  auto b = std::async(std::launch::async, [&] {
    return m.Call(f.Ctx(CancelToken(stopB.get_token())), "second", "trigger-long-running-operation", longArgs);
  });
  // Seeing both locks held together shows that the instances do not wait for each other. It also
  // makes sure the lock of the first is taken before the next call is queued behind it.
  ASSERT_TRUE(WaitUntil([&] { return f.OperationHeld("everything") && f.OperationHeld("second"); }, 60s));
  std::atomic<bool> queuedDone{false};
  auto queued = std::async(std::launch::async, [&] {
    auto r = m.Call(f.Ctx(), "everything", "echo", R"({"message":"after"})");
    queuedDone = true;
    return r;
  });
  EXPECT_FALSE(queuedDone.load());  // waits for the long call of its instance
  // The flag must be read before this point: once the long call is stopped, the queued one may
  // finish at any moment.
  stopA.request_stop();
  stopB.request_stop();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_FALSE(ra);
  ASSERT_FALSE(rb);
  // The queued call gets the lock after the cancelled one and succeeds, so the cancellation left
  // the session usable.
  auto rq = queued.get();
  ASSERT_TRUE(rq) << rq.error().text();
  EXPECT_EQ(textOf(*rq), "Echo: after");
  // A failure that does not break the channel keeps the session.
  EXPECT_EQ(m.runtime("everything")->State, "connected");
  EXPECT_TRUE(m.runtime("everything")->Client);
  // One line for the long call and one failure in total: the refused "ECHO" call above left no
  // failed line.
  EXPECT_EQ(f.CountLogs("everything", "tool=trigger-long-running-operation"), 1);
  EXPECT_EQ(f.CountLogs("everything", "result=failed"), 1);

  // The child killed: the next call fails and detaches the session, the one after
  // reconnects and succeeds.
  auto pids = mcp::testing::ProcessesWithMarker("CX_MARKER=" + marker);
  ASSERT_EQ(pids.size(), 1u);
  // SIGKILL cannot be handled, so the child goes without any closing exchange and the manager
  // learns of it from the broken channel.
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  auto broken = m.Call(f.Ctx(), "everything", "echo", R"({"message":"x"})");
  ASSERT_FALSE(broken);
  auto rt = m.runtime("everything");
  EXPECT_EQ(rt->State, "disconnected");
  EXPECT_EQ(rt->Blocker, "connection_lost");
  EXPECT_EQ(rt->Detail, "Connector 通道已中断；下次调用时会自动重连");
  // The session is dropped but the tool list stays. Routing depends on the list, so the tool can
  // still be called, and that call triggers the reconnect.
  EXPECT_FALSE(rt->Client);
  EXPECT_FALSE(rt->LastError.empty());
  EXPECT_FALSE(rt->Tools.empty());  // cached tools stay routed
  EXPECT_TRUE(m.RoutedTool("everything", "echo"));
  auto again = m.Call(f.Ctx(), "everything", "echo", R"({"message":"back"})");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(textOf(*again), "Echo: back");
  EXPECT_EQ(m.runtime("everything")->State, "connected");
  auto newPids = mcp::testing::ProcessesWithMarker("CX_MARKER=" + marker);
  ASSERT_EQ(newPids.size(), 1u);
  // A different process id shows that a new child was started.
  EXPECT_NE(newPids[0], pids[0]);
  EXPECT_TRUE(std::regex_search(f.LastCallLog("everything"), success)) << f.LastCallLog("everything");
}

TEST(ConnectorCalls, CloseEndsBlockedCallsAndConnects) {
  REQUIRE_COMPONENT(mcp::testing::EverythingUnavailable());
  ConnectorCallsFixture f;
  const std::string marker = mcp::testing::NewMarker();
  // The sleep command never speaks the protocol, so this connect stays in its handshake until
  // something ends it.
  json stuck = {{"id", "stuck"}, {"name", "Stuck"}, {"enabled", true}, {"transport", "stdio"},
                {"command", "sleep"}, {"args", {"1000"}}, {"rolloutPercentage", 100}};
  f.Registry(json::array({stdioEverything("everything", marker), stuck}));
  auto& m = f.Make();
  ASSERT_TRUE(m.Connect(f.Ctx(), "everything").status);

  auto call = std::async(std::launch::async, [&] {
    return m.Call(f.Ctx(), "everything", "trigger-long-running-operation", R"({"duration":3600,"steps":1})");
  });
  auto connect = std::async(std::launch::async, [&] { return m.Connect(f.Ctx(), "stuck"); });
  // Both waits must come before Close. Otherwise it could run before the call or the connect has
  // started, and they would be refused as late arrivals instead of being interrupted.
  ASSERT_TRUE(WaitUntil([&] { return f.OperationHeld("everything"); }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return m.runtime("stuck")->State == "connecting"; }, 60s));
  // Counted before the close, to be compared afterwards: an interrupted call must not add a line.
  const auto callLogs = f.CountLogs("everything", "Connector 调用");

  ASSERT_TRUE(m.Close());
  // The tool was asked to run for 3600 seconds and sleep for 1000, so finishing within 60 means
  // that Close ended them.
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(connect.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(call.get());
  auto connected = connect.get();
  ASSERT_FALSE(connected.status);
  EXPECT_EQ(connected.status.error().message(), "Connector 连接已取消");
  // Nothing is recorded for what the close ended.
  EXPECT_EQ(f.CountLogs("everything", "Connector 调用"), callLogs);
  EXPECT_EQ(f.CountLogs("stuck", "连接失败"), 0);
  EXPECT_EQ(m.runtime("stuck")->State, "connecting");
  // Close drops the session but leaves the recorded state as it was. After a close, "connected"
  // therefore does not mean that a client exists.
  EXPECT_EQ(m.runtime("everything")->State, "connected");
  EXPECT_FALSE(m.runtime("everything")->Client);
  EXPECT_TRUE(mcp::testing::ProcessesWithMarker("CX_MARKER=" + marker).empty());

  EXPECT_TRUE(m.Close());  // a second close returns at once
  // A connect begun after the close gets its own message, unlike the one that was cancelled
  // midway.
  auto late = m.Connect(f.Ctx(), "everything");
  ASSERT_FALSE(late.status);
  EXPECT_EQ(late.status.error().message(), "Connector Manager 已关闭");
}

// ---- Native sessions through the factory seam ----

// An SSH session whose tools the test names: "wait" waits for its context, "fail" fails
// with the given text, "tool-error" answers a result marked as an error, "ok" succeeds.
class FakeSSH final : public canvasConnectorRuntimeClient {
 public:
  // The clock is not owned and may be null, in which case calls do not move it. The failure text
  // is fixed per session.
  FakeSSH(FakeClock* clock, std::string failText) : clock_(clock), failText_(std::move(failText)) {}
  Result<json> CallTool(const canvasConnectorCallContext& ctx, std::string_view name, std::string_view) override {
    // Records how much time the manager gave this call, before any of it is used up. Tests read it
    // once the call has returned.
    lastRemaining = ctx.cancel.Remaining();
    // Moves the manager's clock by a set amount inside the call, so the logged duration is exactly
    // 850ms however long the call really takes.
    if (clock_) clock_->Advance(850ms);
    if (name == "wait") {
      // Wait returns true while the token is still live, so the loop ends on cancellation or
      // expiry, and the token's own error is returned.
      while (ctx.cancel.Wait(10ms)) {
      }
      return Fail(ctx.cancel.Err());
    }
    if (name == "fail") return Fail(Error(failText_));
    // This is a successful Result with the error flag inside the JSON, which is why the manager
    // logs it as a success.
    if (name == "tool-error") return json{{"isError", true}, {"content", json::array()}};
    return json{{"content", json::array({{{"type", "text"}, {"text", "ok"}}})}};
  }
  // Only notes the close, so that a test which still holds the session can see that the manager
  // closed it.
  Status Close() override {
    closed = true;
    return Ok();
  }
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext&) override {
    return CanvasConnectorToolList{json{{"name", "wait"}}, json{{"name", "fail"}}, json{{"name", "tool-error"}},
                                   json{{"name", "ok"}}};
  }
  std::atomic<bool> closed{false};
  std::optional<std::chrono::milliseconds> lastRemaining;

 private:
  FakeClock* clock_;
  std::string failText_;
};

// Each connect makes a new session and puts it in last. refuse and failText are read at that
// moment, so changing failText later affects the next session, not the current one. The default
// text matches the broken-channel rule in upper case.
struct SSHFixture : ConnectorCallsFixture {
  std::shared_ptr<FakeSSH> last;
  bool refuse = false;
  std::string failText = "write: BROKEN PIPE";
  canvasConnectorManager& MakeSSH() {
    State({{"ssh", {{"host", "127.0.0.1"}, {"port", 22}, {"username", "deploy"}, {"credentialConfigured", true},
                    {"enabled", true}}}});
    auto& mgr = Make(/*fakeClock=*/true);
    // The factory replaces the real SSH connect and has to be set before the first one. It returns
    // an error when refuse is set, and leaves last untouched then.
    mgr.setRuntimeFactoryForTest("ssh", [this](const canvasConnectorCallContext&, const canvasConnectorPersistedInstance&)
                                            -> Result<std::shared_ptr<canvasConnectorRuntimeClient>> {
      if (refuse) return Fail(Error("SSH TCP 连接失败: refused"));
      last = std::make_shared<FakeSSH>(&clock, failText);
      return std::static_pointer_cast<canvasConnectorRuntimeClient>(last);
    });
    return mgr;
  }
};

TEST(ConnectorCalls, NativeSessionLogsTimeoutsAndDetach) {
  SSHFixture f;
  auto& m = f.MakeSSH();

  ASSERT_TRUE(m.Connect(f.Ctx(), "ssh").status);
  auto ok = m.Call(f.Ctx(), "ssh", "ok", R"({"timeoutSeconds":5})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(f.Logs("ssh").back().ends_with("Connector 调用 connector=ssh tool=ok duration=850ms result=success"))
      << f.Logs("ssh").back();
  ASSERT_TRUE(f.last->lastRemaining);
  // The bounds tell the three limits apart while leaving room for real time to pass. Asking for
  // 500 seconds must give more than 60, so it was capped at 120 and did not fall to the default of
  // 30. Empty arguments must give more than 5, so the first call's limit was not carried over.
  EXPECT_LE(*f.last->lastRemaining, 5000ms);
  EXPECT_GT(*f.last->lastRemaining, 0ms);
  ASSERT_TRUE(m.Call(f.Ctx(), "ssh", "ok", R"({"timeoutSeconds":500})"));
  EXPECT_LE(*f.last->lastRemaining, 120000ms);
  EXPECT_GT(*f.last->lastRemaining, 60000ms);
  ASSERT_TRUE(m.Call(f.Ctx(), "ssh", "ok", ""));
  EXPECT_LE(*f.last->lastRemaining, 30000ms);
  EXPECT_GT(*f.last->lastRemaining, 5000ms);

  // A tool-error result counts as success.
  auto toolError = m.Call(f.Ctx(), "ssh", "tool-error", "{}");
  ASSERT_TRUE(toolError);
  EXPECT_TRUE(f.Logs("ssh").back().ends_with("tool=tool-error duration=850ms result=success"));

  // A real expiry: CONNECTOR_TIMEOUT, the session stays.
  auto session = m.runtime("ssh")->Client;
  auto expired = m.Call(f.Ctx(), "ssh", "wait", R"({"timeoutSeconds":1})");
  // The one-second limit runs in real time while the log uses the fake clock, which is why the
  // line below still says 850ms.
  ASSERT_FALSE(expired);
  EXPECT_TRUE(f.Logs("ssh").back().ends_with("tool=wait duration=850ms result=failed code=CONNECTOR_TIMEOUT"))
      << f.Logs("ssh").back();
  // The same pointer as before the call: the session was kept, not replaced by a quick reconnect.
  EXPECT_EQ(m.runtime("ssh")->Client, session);
  EXPECT_EQ(m.runtime("ssh")->State, "connected");

  // A broken channel: logged, detached, closed.
  auto broken = m.Call(f.Ctx(), "ssh", "fail", "{}");
  // The text contains "broken pipe" in upper case, so this failure counts as a lost channel and
  // detaches, unlike the timeout before it.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "write: BROKEN PIPE");
  EXPECT_TRUE(f.Logs("ssh").back().ends_with("tool=fail duration=850ms result=failed code=CONNECTOR_CALL_FAILED"))
      << f.Logs("ssh").back();
  auto rt = m.runtime("ssh");
  EXPECT_EQ(rt->State, "disconnected");
  EXPECT_EQ(rt->Blocker, "connection_lost");
  EXPECT_EQ(rt->LastError, "write: BROKEN PIPE");
  EXPECT_EQ(rt->LastErrorCode, "CONNECTOR_CALL_FAILED");
  // The pointer taken earlier keeps the session alive after the manager has let go of it, so its
  // flag can still be read.
  EXPECT_TRUE(std::static_pointer_cast<FakeSSH>(session)->closed.load());

  // The detached instance keeps its tools: the next call connects first; a failed connect
  // returns its error and logs no call.
  const int calls = f.CountLogs("ssh", "Connector 调用");
  // From here on the factory fails, so the connect that the next call needs cannot succeed.
  f.refuse = true;
  auto refused = m.Call(f.Ctx(), "ssh", "ok", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SSH TCP 连接失败: refused");
  EXPECT_EQ(f.CountLogs("ssh", "Connector 调用"), calls);
  // A refused connect leaves "failed", whereas a lost channel leaves "disconnected". The next call
  // tries again from either state.
  EXPECT_EQ(m.runtime("ssh")->State, "failed");
  f.refuse = false;
  auto reconnected = m.Call(f.Ctx(), "ssh", "ok", "{}");
  ASSERT_TRUE(reconnected) << reconnected.error().text();
  // Exactly one more line: the successful call is logged, the refused connect before it was not.
  EXPECT_EQ(f.CountLogs("ssh", "Connector 调用"), calls + 1);
}

TEST(ConnectorCalls, ComputeRouteNeedsNoSessionNorLock) {
  ConnectorCallsFixture f;
  auto& m = f.Make();
  // The real route reaches the logical provider, which needs the call's project.
  auto none = m.Call(f.Ctx(), "compute", "job_get", "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "CANVAS_PROJECT_REQUIRED");

  std::vector<std::string> called;
  auto provider = std::make_shared<FakeSSH>(nullptr, "");
  // The route has two parts: the first turns a requested name into the upstream name and its tool
  // entry, or nothing if unknown; the second supplies the client that runs the call.
  m.setComputeRouteForTest(canvasComputeRoute{
      [](std::string_view name) -> std::optional<std::pair<std::string, json>> {
        std::string n = TrimSpace(name);
        // "cx_compute__" is 12 characters long. For " cx_compute__ok " the name is trimmed, loses
        // the prefix and becomes "ok".
        if (HasPrefix(n, "cx_compute__")) n = n.substr(12);
        if (n == "ok" || n == "job_get") return std::make_pair(n, json{{"name", n}});
        return std::nullopt;
      },
      [&] { return std::static_pointer_cast<canvasConnectorRuntimeClient>(provider); }});
  // Held operation lock: a compute call does not take it.
  std::lock_guard held(m.operationLock("compute"));
  // Run on another thread because this one holds the lock. If the call tried to take it, the timed
  // wait below would report that.
  auto r = std::async(std::launch::async, [&] { return m.Call(f.Ctx(), "compute", " cx_compute__ok ", "{}"); });
  ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
  auto result = r.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(textOf(*result), "ok");
  EXPECT_TRUE(f.Logs("compute").back().find("Connector 调用 connector=compute tool=ok") != std::string::npos);

  // This route knows every name but has no client to offer. The call must then fail as not
  // connected, not as an unknown tool.
  m.setComputeRouteForTest(canvasComputeRoute{
      [](std::string_view name) -> std::optional<std::pair<std::string, json>> {
        return std::make_pair(std::string(name), json{{"name", std::string(name)}});
      },
      [] { return std::shared_ptr<canvasConnectorRuntimeClient>(); }});
  // This call runs on the thread that still holds the operation lock, so it too must get by
  // without it.
  auto unserved = m.Call(f.Ctx(), "compute", "job_get", "{}");
  ASSERT_FALSE(unserved);
  EXPECT_EQ(unserved.error().code(), "CONNECTOR_NOT_CONNECTED");
  EXPECT_EQ(unserved.error().message(), "Connector 当前未连接");
}

TEST(ConnectorHousekeeping, SuspensionSelfCheckAndAutoStart) {
  SSHFixture f;
  // ssh and ssh-b are enabled and set to start; ssh-c is set to start but disabled, so AutoStart
  // must pass it over. The last two name ssh as their connector, so one factory serves all three.
  f.State({{"ssh", {{"host", "127.0.0.1"}, {"port", 22}, {"username", "deploy"}, {"credentialConfigured", true},
                    {"enabled", true}, {"autoStart", true}}},
           {"ssh-b", {{"connectorId", "ssh"}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "deploy"},
                      {"credentialConfigured", true}, {"enabled", true}, {"autoStart", true}}},
           {"ssh-c", {{"connectorId", "ssh"}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "deploy"},
                      {"credentialConfigured", true}, {"enabled", false}, {"autoStart", true}}}});
  auto& m = f.Make(true);
  std::vector<std::string> order;
  std::vector<std::shared_ptr<FakeSSH>> sessions;
  // Unlike the fixture's own factory, this one keeps every session, so that the suspension can be
  // checked on each of them. The recorded ids give the order of the connects.
  m.setRuntimeFactoryForTest("ssh", [&](const canvasConnectorCallContext&, const canvasConnectorPersistedInstance& inst)
                                        -> Result<std::shared_ptr<canvasConnectorRuntimeClient>> {
    order.push_back(inst.InstanceID);
    sessions.push_back(std::make_shared<FakeSSH>(nullptr, ""));
    return std::static_pointer_cast<canvasConnectorRuntimeClient>(sessions.back());
  });
  // The order is checked right after this returns, so the connects must be finished by then and
  // not left running in the background.
  m.AutoStart(f.Ctx());
  EXPECT_EQ(order, (std::vector<std::string>{"ssh", "ssh-b"}));
  EXPECT_EQ(m.runtime("ssh-b")->State, "connected");

  // The self-check: a consistent record changes nothing; a stale map is rebuilt; a
  // connected record without session fails; degraded ones are left alone.
  EXPECT_FALSE(m.EnsureRuntimeConsistency());
  ASSERT_TRUE(m.attachRuntimeClientForTest("ssh-c", nullptr));  // "connected" without a session
  // The null session attached above leaves a record that says "connected" with nothing behind it.
  // The check returns true because it had to change that record.
  EXPECT_TRUE(m.EnsureRuntimeConsistency());
  auto c = m.runtime("ssh-c");
  EXPECT_EQ(c->State, "failed");
  EXPECT_EQ(c->Blocker, "runtime_inconsistent");
  EXPECT_EQ(c->LastError, "活动连接通道不存在");
  EXPECT_EQ(c->LastErrorCode, "CONNECTOR_TOOL_MANIFEST_STALE");
  EXPECT_EQ(f.CountLogs("ssh-c", "运行状态自检失败：活动连接通道不存在"), 1);
  // The record is now "failed" and no longer claims a session, so a second pass finds nothing to
  // change and adds no further log line.
  EXPECT_FALSE(m.EnsureRuntimeConsistency());

  // Suspension: every record, disconnected ones too, one line each; sessions closed.
  const int changes = f.changes.load();
  m.SuspendForPermissionChange();
  // github and compute have no entry in the state written above, yet they have records as well and
  // must be blocked like the rest.
  for (const std::string id : {"ssh", "ssh-b", "ssh-c", "github", "compute"}) {
    auto rt = m.runtime(id);
    ASSERT_TRUE(rt) << id;
    EXPECT_EQ(rt->State, "blocked") << id;
    EXPECT_EQ(rt->Blocker, "full_access_required") << id;
    EXPECT_EQ(rt->Detail, "Full Access 已撤销，Connector 会话已停止") << id;
    EXPECT_EQ(rt->LastErrorCode, "FULL_ACCESS_REQUIRED") << id;
    EXPECT_TRUE(rt->Operation.starts_with("revoked-")) << id;
    EXPECT_FALSE(rt->Client) << id;
    // One line per instance, whether or not it had a session to stop.
    EXPECT_EQ(f.CountLogs(id, "Full Access 已撤销，Connector 会话已停止"), 1) << id;
  }
  // Two sessions were created by AutoStart. ssh-c never got one, as a null session was attached to
  // it.
  for (const auto& s : sessions) EXPECT_TRUE(s->closed.load());
  EXPECT_GT(f.changes.load(), changes);
  // A blocked instance connects again on request.
  ASSERT_TRUE(m.Connect(f.Ctx(), "ssh").status);
}

}  // namespace
}  // namespace quarnel::connectors
