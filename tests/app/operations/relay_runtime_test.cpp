// The program's relay runtime end to end: a real engine, a Canvas project, the local MCP
// server, and the fake relay over REST and WebSocket.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "relay/agent.h"
#include "relay/relay.h"
#include "relay/relay_fixtures.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using relay::kOfficialMCPValidatedHeader;
using relaytest::eventually;

// Every test starts from the state SetUp leaves: the fake relay listening, the environment
// pointing at it, a Canvas project open and the relay enabled for chatgpt. The tests then start
// the agent themselves and judge it from outside, by polling the event and response logs the fake
// keeps.
class RelayEndToEnd : public AppOverEngineTest {
 protected:
  void SetUp() override {
    // The fake must be up before the overrides below, since they take its base address. If it
    // can't start, a CI run fails while a local run is only skipped.
    if (auto why = fake_.Start(); !why.empty()) {
      if (quarnel::testing::UnderCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // The overrides come before makeApp so that the app is built with the temporary directories
    // and the fake's addresses already in place.
    env_.push_back(std::make_unique<testing::ScopedEnv>("HOME", tmp_.Sub("home")));
    env_.push_back(std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", tmp_.Sub("data")));
    env_.push_back(std::make_unique<testing::ScopedEnv>("QUARNEL_OFFICIAL_MCP_API_BASE_URL", fake_.base()));
    env_.push_back(std::make_unique<testing::ScopedEnv>("QUARNEL_OFFICIAL_MCP_WS_PRIMARY_BASE_URL", fake_.base()));
    env_.push_back(std::make_unique<testing::ScopedEnv>("QUARNEL_OFFICIAL_MCP_WS_SECONDARY_BASE_URL", fake_.base()));
    env_.push_back(std::make_unique<testing::ScopedEnv>("QUARNEL_ACCOUNT_TOKEN", "acct"));
    makeApp();
    auto created = call("CanvasCreateQNAppProject");
    ASSERT_TRUE(created) << created.error().text();
    auto config = call("CanvasGetMCPConfig");
    ASSERT_TRUE(config) << config.error().text();
    json c = *config;
    // The configuration is read, changed in this one field and saved back whole, so the other
    // settings survive. A free port keeps the local server from colliding with another one on the
    // machine.
    c["preferredPort"] = relaytest::FreeLoopbackPort();
    auto saved = call("CanvasSaveMCPConfig", json::array({c}));
    ASSERT_TRUE(saved) << saved.error().text();
    auto enabled = call("CanvasEnableOfficialMCP", json::array({"chatgpt"}));
    ASSERT_TRUE(enabled) << enabled.error().text();
  }

  // A failed call and an unreadable body both become an empty array, so a polling loop sees
  // "nothing yet" and tries again instead of aborting the test.
  json get(const std::string& path) const {
    auto res = fake_.Call("GET", path);
    return res ? ParseJSON(res->body).value_or(json::array()) : json::array();
  }
  // Returns a copy of the earliest frame of this type and request id, or nullopt while none has
  // been logged, which lets callers poll on has_value().
  std::optional<json> frame(const std::string& type, const std::string& requestID) const {
    for (const json& e : get("/__fake/ws/events")) {
      // The event type is tested first because operator[] on a const json requires the key to
      // exist; short-circuiting keeps events without a header away from it.
      if (e.value("type", "") == "frame" && e["header"].value("type", "") == type &&
          e["header"].value("requestId", "") == requestID) {
        return e;
      }
    }
    return std::nullopt;
  }
  // Each header maps to an array of values, the shape sessionOf also expects in a response. An
  // empty session leaves the session header out, as an initialize request needs.
  static json mcpHeaders(const std::string& session) {
    json h = {{"Content-Type", {"application/json"}},
              {"Accept", {"application/json, text/event-stream"}},
              {kOfficialMCPValidatedHeader, {"1"}}};
    if (!session.empty()) h["Mcp-Session-Id"] = {session};
    return h;
  }

  relaytest::FakeRelay fake_;
  // Holding the overrides here keeps them in force through the whole test body. Members are
  // destroyed in reverse order, so these go before fake_.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"relay-test","version":"1"}}})";
const char* kCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_work_context","arguments":{}}})";

// Header names are case-insensitive in HTTP, so the key is lowered before comparing. The first
// value is returned, or an empty string if there is none, which mcpHeaders in turn treats as "no
// session".
std::string sessionOf(const json& headers) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (ToLower(it.key()) == "mcp-session-id" && it->is_array() && !it->empty()) return (*it)[0];
  }
  return "";
}

// Sends initialize and then a tools/call in the session it opened, both over the primary channel,
// and checks the frames that come back.
TEST_F(RelayEndToEnd, RequestsOverTheChannelsAreAcceptedAnsweredAndAcknowledged) {
  auto agent = app_->officialMCPAgent();
  agent->Start();
  // Hello frames are counted over both channels together, so the wait ends once two have been
  // logged. Sending earlier could address a channel that isn't connected yet.
  ASSERT_TRUE(eventually([&] {
    int hellos = 0;
    for (const json& e : get("/__fake/ws/events")) {
      if (e.value("type", "") == "frame" && e["header"].value("type", "") == "hello") ++hellos;
    }
    return hellos >= 2;
  }));

  json send = {{"channel", "primary"},
               {"header", {{"type", "request"}, {"requestId", "rq-1"}, {"method", "POST"}, {"path", "/mcp"},
                           {"headers", mcpHeaders("")}}},
               {"body", kInitialize}};
  (void)fake_.Call("POST", "/__fake/ws/send", EncodeJSON(send));
  ASSERT_TRUE(eventually([&] { return frame("response", "rq-1").has_value(); }));
  // No polling is needed here: acceptance precedes the response, so once the response is in the
  // log this frame must be there too.
  ASSERT_TRUE(frame("accepted", "rq-1").has_value());
  json first = *frame("response", "rq-1");
  EXPECT_EQ(first["header"].value("statusCode", 0), 200) << first.dump();
  const std::string session = sessionOf(first["header"].value("headers", json::object()));

  send["header"]["requestId"] = "rq-2";
  // The same JSON is reused with a new id, body and headers; carrying the session over is what
  // ties the call to the initialize before it.
  send["header"]["headers"] = mcpHeaders(session);
  send["body"] = kCall;
  (void)fake_.Call("POST", "/__fake/ws/send", EncodeJSON(send));
  ASSERT_TRUE(eventually([&] { return frame("response", "rq-2").has_value(); }));
  json second = *frame("response", "rq-2");
  EXPECT_EQ(second["header"].value("statusCode", 0), 200) << second.dump();
  // A JSON-RPC error can also travel with status 200, so the body is searched for a result member
  // as well.
  EXPECT_NE(second.value("body", "").find("\"result\""), std::string::npos) << second.dump();

  // Accepted before the response on the wire.
  size_t acceptedAt = 0, responseAt = 0, i = 0;
  // Positions count from 1 over all logged events, not only those of this request. With the
  // accepted frame fifth and the response seventh, the check below compares 5 with 7.
  for (const json& e : get("/__fake/ws/events")) {
    ++i;
    if (e.value("type", "") != "frame" || e["header"].value("requestId", "") != "rq-2") continue;
    if (e["header"].value("type", "") == "accepted") acceptedAt = i;
    if (e["header"].value("type", "") == "response") responseAt = i;
  }
  EXPECT_LT(acceptedAt, responseAt);
  // Answers to requests that came over a channel must go back over it and not be posted over REST
  // as well.
  EXPECT_TRUE(get("/__fake/responds").empty());

  // Stopping closes both channels.
  agent->Stop();
  ASSERT_TRUE(eventually([&] {
    int closes = 0;
    for (const json& e : get("/__fake/ws/events")) {
      if (e.value("type", "") == "close") ++closes;
    }
    return closes >= 2;
  }));
}

// The event log only grows during the test, so each step waits for a running total: the primary
// channel's hellos go from 1 to 4 as it is closed and reopened three times.
TEST_F(RelayEndToEnd, ProtocolViolationsDrainAndDroppedRequests) {
  auto agent = app_->officialMCPAgent();
  agent->timings.backoffMin = 1ms;  // reconnect at once
  agent->Start();
  // Fetches the whole log on each call, so a result covers everything since the fake started
  // rather than what is new since the last call.
  auto count = [&](const std::function<bool(const json&)>& match) {
    int n = 0;
    for (const json& e : get("/__fake/ws/events")) n += match(e) ? 1 : 0;
    return n;
  };
  auto opens = [&] { return count([](const json& e) { return e.value("type", "") == "open"; }); };
  // Matching the reason as well as the code keeps the two 1003 closes apart, so each can be
  // expected exactly once.
  auto closedWith = [&](int code, const std::string& reason) {
    return count([&](const json& e) {
      return e.value("type", "") == "close" && e.value("code", 0) == code && e.value("reason", "") == reason;
    });
  };
  auto helloOnPrimary = [&] {
    return count([](const json& e) {
      return e.value("type", "") == "frame" && e.value("channel", "") == "primary" &&
             e["header"].value("type", "") == "hello";
    });
  };
  ASSERT_TRUE(eventually([&] { return helloOnPrimary() >= 1; }));

  // A request too large for a channel, and one without id: no answer at all.
  json big = {{"channel", "primary"},
              {"header", {{"type", "request"}, {"requestId", "too-big"}, {"method", "POST"}, {"path", "/mcp"}}},
              {"bodySize", 9 << 20}};
  (void)fake_.Call("POST", "/__fake/ws/send", EncodeJSON(big));
  // The id is a single space rather than absent, so a blank id has to be treated like a missing
  // one.
  json noID = {{"channel", "primary"}, {"header", {{"type", "request"}, {"requestId", " "}}}, {"body", "{}"}};
  (void)fake_.Call("POST", "/__fake/ws/send", EncodeJSON(noID));
  // A ping is answered with its time: it also shows the two requests before it were read.
  json ping = {{"channel", "primary"}, {"header", {{"type", "ping"}, {"sentAtUnixMs", 1234}}}};
  (void)fake_.Call("POST", "/__fake/ws/send", EncodeJSON(ping));
  // The pong has to echo 1234, which ties it to this ping, and exactly one is expected.
  ASSERT_TRUE(eventually([&] {
    return count([](const json& e) {
             return e.value("type", "") == "frame" && e["header"].value("type", "") == "pong" &&
                    e["header"].value("sentAtUnixMs", 0) == 1234;
           }) == 1;
  }));
  // Absence proves something only now that the pong has shown the earlier frames were read. The
  // declared size was 9 << 20, or 9,437,184 bytes.
  EXPECT_FALSE(frame("accepted", "too-big").has_value());
  EXPECT_EQ(agent->executionTaskCount(), 0u);

  // A text message, then an undecodable frame: 1003 each; drain: 1012. The channel comes back.
  (void)fake_.Call("POST", "/__fake/ws/send", R"({"channel":"primary","text":"hi"})");
  ASSERT_TRUE(eventually([&] { return closedWith(1003, "binary frames required") == 1; }));
  // The next bad frame is addressed to the primary channel, so the reconnect must be complete
  // before it is sent. The same holds after the other closes below.
  ASSERT_TRUE(eventually([&] { return helloOnPrimary() >= 2; }));
  (void)fake_.Call("POST", "/__fake/ws/send", R"({"channel":"primary","raw":"AAAA"})");
  ASSERT_TRUE(eventually([&] { return closedWith(1003, "invalid frame") == 1; }));
  ASSERT_TRUE(eventually([&] { return helloOnPrimary() >= 3; }));
  (void)fake_.Call("POST", "/__fake/ws/send", R"({"channel":"primary","header":{"type":"drain"}})");
  ASSERT_TRUE(eventually([&] { return closedWith(1012, "server draining") == 1; }));
  ASSERT_TRUE(eventually([&] { return helloOnPrimary() >= 4; }));
  // Four hellos on the primary channel mean four opens there, and the secondary channel adds at
  // least one: 4 + 1 = 5.
  EXPECT_GE(opens(), 5);
  agent->Stop();
}

TEST_F(RelayEndToEnd, FirstCycleOneSecondAfterStartOrAtOnceWhenWoken) {
  // With the channels off, pulls are the only way requests can arrive, so the pull log shows when
  // a cycle begins.
  testing::ScopedEnv off("QUARNEL_OFFICIAL_MCP_WS_V2_DISABLED", "1");
  FakeClock clock(std::chrono::system_clock::now());
  app_->officialMCP().setClockForTest(&clock);
  (void)app_->officialMCP().takeWake();  // the enable's wake
  auto agent = app_->officialMCPAgent();
  agent->Start();
  // Waiting until all the sleepers are registered matters twice: the empty pull log then shows the
  // agent is really waiting, and the one-second advance can't happen before the delay has begun.
  ASSERT_TRUE(eventually([&] { return clock.Sleepers() >= 4; }));  // agent, resend loop, two channels
  EXPECT_TRUE(fake_.RequestsTo("pull").empty());
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return !fake_.RequestsTo("pull").empty(); }));
  agent->Stop();

  // A wake given while stopped makes the next run's first cycle start at once.
  fake_.SetState({{"pullHoldSeconds", 0}});
  // The log still holds the first run's pulls, so the second run is recognised by growth and not
  // by a non-empty log.
  const size_t before = fake_.RequestsTo("pull").size();
  app_->officialMCP().wakeAgent();
  agent->Start();
  // The fake clock isn't advanced after this second start, so a new pull can't be due to the
  // one-second delay running out; it has to come from the wake.
  ASSERT_TRUE(eventually([&] { return fake_.RequestsTo("pull").size() > before; }));
  agent->Stop();
  // The fake clock is a local of this test while the app belongs to the fixture, so the pointer is
  // put back before the clock goes out of scope.
  app_->officialMCP().setClockForTest(&SystemClock());
}

// SetUp enabled the relay on both sides; here only the hosted side is switched off, and the agent
// has to learn of it from its pull and correct the local setting.
TEST_F(RelayEndToEnd, APullRefusedAsNotEnabledSwitchesTheRelayOff) {
  testing::ScopedEnv off("QUARNEL_OFFICIAL_MCP_WS_V2_DISABLED", "1");
  fake_.SetState({{"enabled", {{"chatgpt", false}, {"gemini", false}}}});
  auto agent = app_->officialMCPAgent();
  agent->Start();
  // A failed read counts as "not yet", and the default of true keeps a missing field from passing
  // for a relay that is off.
  ASSERT_TRUE(eventually([&] {
    auto config = ops_["CanvasGetMCPConfig"](json::array());
    return config && !config->value("officialEnabled", true);
  }));
  agent->Stop();
}

TEST_F(RelayEndToEnd, WithTheChannelsOffRequestsComeThroughThePull) {
  // The value differs from the "1" used in the other tests, so this one also covers "yes" as a way
  // to switch the channels off.
  testing::ScopedEnv off("QUARNEL_OFFICIAL_MCP_WS_V2_DISABLED", "yes");
  auto agent = app_->officialMCPAgent();
  // A pull that brought a new request is followed at once, not after the pause, so the
  // second request below is served by the pull held right after the first.
  agent->timings.pullPause = std::chrono::hours(1);
  agent->Start();
  // A pulled request carries its body in Base64, unlike the channel requests above, whose body is
  // given as plain text.
  auto queue = [&](const std::string& id, const char* body) {
    json q = {{"request",
               {{"id", id}, {"method", "POST"}, {"path", "/mcp"}, {"headers", mcpHeaders("")},
                {"body", Base64Encode(body)}}}};
    (void)fake_.Call("POST", "/__fake/queue", EncodeJSON(q));
  };
  queue("pull-1", kInitialize);
  ASSERT_TRUE(eventually([&] { return !get("/__fake/responds").empty(); }));
  json r = get("/__fake/responds")[0];
  EXPECT_EQ(r.value("request_id", ""), "pull-1");
  EXPECT_EQ(r.value("status_code", 0), 200) << r.dump();
  EXPECT_EQ(r.value("device_id", "").size(), 64u);
  EXPECT_EQ(r.value("prompt_version", ""), "canvas-prompt-v2");
  for (const json& e : get("/__fake/ws/events")) EXPECT_NE(e.value("type", ""), "open");
  // Another initialize without a session, so the second request doesn't depend on anything the
  // first one left behind.
  queue("pull-2", kInitialize);
  ASSERT_TRUE(eventually([&] { return get("/__fake/responds").size() >= 2; }));
  EXPECT_EQ(get("/__fake/responds")[1].value("request_id", ""), "pull-2");

  // A stop while a pull is held open returns promptly (the pull is cancelled).
  ASSERT_TRUE(eventually([&] { return get("/__fake/held").value("held", 0) >= 1; }));
  // A pull is known to be held at this point, so the stop has to interrupt it rather than fall
  // between two pulls.
  agent->Stop();
  EXPECT_FALSE(agent->Running());
}

// Whether a relayed Canvas tool call left its Canvas implicit travels as a JSON boolean that is
// present only when true, alike in the channels' response frame and in the pulled request's
// response record.
TEST_F(RelayEndToEnd, ImplicitCanvasIsABooleanOverTheChannelsAndThroughThePull) {
  // The two calls differ only in their JSON-RPC id and in whether the arguments name a canvasId,
  // so a difference in the reported flag comes from that argument.
  const std::string implicitCall =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_canvas_file","arguments":{"path":"a.txt"}}})";
  const std::string namedCall =
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"read_canvas_file","arguments":{"path":"a.txt","canvasId":"c1"}}})";
  auto agent = app_->officialMCPAgent();
  agent->Start();
  ASSERT_TRUE(eventually([&] {
    int hellos = 0;
    for (const json& e : get("/__fake/ws/events")) {
      if (e.value("type", "") == "frame" && e["header"].value("type", "") == "hello") ++hellos;
    }
    return hellos >= 2;
  }));
  // Both go out without waiting in between. Each answer is looked up by its request id, so the
  // order in which they finish doesn't matter.
  for (const auto& [id, body] : {std::pair{"ws-implicit", implicitCall}, std::pair{"ws-named", namedCall}}) {
    json send = {{"channel", "primary"},
                 {"header", {{"type", "request"}, {"requestId", id}, {"method", "POST"}, {"path", "/mcp"},
                             {"headers", mcpHeaders("")}}},
                 {"body", body}};
    (void)fake_.Call("POST", "/__fake/ws/send", EncodeJSON(send));
  }
  ASSERT_TRUE(eventually([&] { return frame("response", "ws-implicit") && frame("response", "ws-named"); }));
  const json implicitHeader = (*frame("response", "ws-implicit"))["header"];
  ASSERT_TRUE(implicitHeader.contains("implicitCanvasId")) << implicitHeader.dump();
  // Comparing with json(true) checks the type too: the string "true" or the number 1 would not be
  // equal.
  EXPECT_EQ(implicitHeader["implicitCanvasId"], json(true)) << implicitHeader.dump();
  const json namedHeader = (*frame("response", "ws-named"))["header"];
  EXPECT_FALSE(namedHeader.contains("implicitCanvasId")) << namedHeader.dump();
  agent->Stop();

  // Set only after the channel half has stopped, so that the same agent, started again, takes its
  // requests through the pull.
  testing::ScopedEnv off("QUARNEL_OFFICIAL_MCP_WS_V2_DISABLED", "1");
  agent->Start();
  for (const auto& [id, body] : {std::pair{"pull-implicit", implicitCall}, std::pair{"pull-named", namedCall}}) {
    json q = {{"request",
               {{"id", id}, {"method", "POST"}, {"path", "/mcp"}, {"headers", mcpHeaders("")},
                {"body", Base64Encode(body)}}}};
    (void)fake_.Call("POST", "/__fake/queue", EncodeJSON(q));
  }
  // The counterpart of frame() for pulled requests: it searches the posted answers by request_id
  // and gives nullopt until one arrives.
  auto record = [&](const std::string& id) -> std::optional<json> {
    for (const json& r : get("/__fake/responds")) {
      if (r.value("request_id", "") == id) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return record("pull-implicit") && record("pull-named"); }));
  const json implicitRecord = *record("pull-implicit");
  ASSERT_TRUE(implicitRecord.contains("implicit_canvas_id")) << implicitRecord.dump();
  EXPECT_EQ(implicitRecord["implicit_canvas_id"], json(true)) << implicitRecord.dump();
  EXPECT_FALSE(record("pull-named")->contains("implicit_canvas_id")) << record("pull-named")->dump();
  agent->Stop();
}

}  // namespace
}  // namespace quarnel::app
