// The MCP client against servers built on the TypeScript SDK (fixtures/sdk_peer.mjs), over a
// child's standard input and output and over streamable HTTP (JSON and streamed answers):
// paging, tools added at run time, resumed streams, session headers, dropped sessions and
// redirects, checked through what the peer recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "base/cancel.h"
#include "base/net/http_client.h"
#include "client_test_support.h"
#include "mcp/command_transport.h"
#include "mcp/http_client_transport.h"
#include "testlib/test_support.h"

namespace quarnel::mcp::testing {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;

// HookedHttp sends both values, and the tests look for them in what the peer recorded: on requests
// to the peer's own origin they must appear, after a redirect to another origin they must not.
constexpr const char* kToken = "sdk-peer-secret";
constexpr const char* kUserAgent = "Quarnel/1.8.2 Connector";

// How the peer is reached.
enum class Mode { kStdio, kHttpStreamed, kHttpJson };

// Labels for SCOPED_TRACE, so a failure inside a loop over modes tells which one it was. The
// switch has no default, which lets the compiler warn about an enumerator without a case.
const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kStdio: return "stdio";
    case Mode::kHttpStreamed: return "http (streamed)";
    case Mode::kHttpJson: return "http (json)";
  }
  return "";
}

std::unique_ptr<ClientTransport> HookedHttp(const std::string& url) {
  HttpClientTransportOptions o;
  o.endpoint = url;
  o.exchange_timeout = 120s;  // a 65 MiB answer takes long on a loaded machine
  // Nothing needs capturing because both values are constants. Tests that record requests count on
  // these exact values.
  o.header_hook = [](net::Headers& h) {
    h.Set("Authorization", std::string("Bearer ") + kToken);
    h.Set("User-Agent", kUserAgent);
  };
  return NewHttpClientTransport(std::move(o));
}

// The peer in `mode` with `options`; for HTTP a server on a free port, for stdio a child.
struct Peer {
  explicit Peer(Mode m) : mode(m) {}
  Mode mode;
  // Left unstarted in stdio mode, where the transport launches the child instead.
  NodeHttpPeer http;

  Status Start(std::vector<std::string> options) {
    // Kept for Transport(), which puts them on the child's command line in stdio mode. The copy is
    // made before --json is added and the list is moved away.
    options_ = options;
    // Nothing runs yet in this mode, so success here says nothing about the child; a problem with
    // it can only show up later, when connecting.
    if (mode == Mode::kStdio) return Ok();
    if (mode == Mode::kHttpJson) options.push_back("--json");
    return http.StartSdkPeer(std::move(options));
  }
  // Call it after Start: the HTTP modes need the running server's address, and stdio mode needs
  // the saved options.
  std::unique_ptr<ClientTransport> Transport() {
    if (mode != Mode::kStdio) return HookedHttp(http.Url());
    CommandTransportOptions t;
    t.executable = NodePath();
    t.args = {FixturePath("sdk_peer.mjs"), "--stdio"};
    t.args.insert(t.args.end(), options_.begin(), options_.end());
    // getenv returns null when the variable is unset; /usr/bin then stands in for it.
    const char* path = std::getenv("PATH");
    t.env = {std::string("PATH=") + (path ? path : "/usr/bin"), "QUARNEL_TEST_SOURCE_DIR=" + std::string(std::getenv("QUARNEL_TEST_SOURCE_DIR"))};
    return NewCommandTransport(std::move(t));
  }

 private:
  std::vector<std::string> options_;
};

// The first recorded message (a request body) for which `pred` holds, or null.
json FindMessage(const std::vector<json>& records, const std::function<bool(const json&)>& pred) {
  // The key is checked before it is read, because operator[] on a const object requires the key to
  // exist. Requests without a JSON object as body, such as a GET, are skipped.
  for (const auto& r : records) {
    if (r.contains("body") && r["body"].is_object() && pred(r["body"])) return r["body"];
  }
  return nullptr;
}

// A tool without a name gives an empty string, so the result has as many entries as the list and
// in the same order.
std::vector<std::string> Names(const json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.value("name", ""));
  return out;
}

TEST(McpClientSdkPeer, ToolsArrivePageByPageWithTheirCursors) {
  REQUIRE_COMPONENT(SdkPeerUnavailable());
  for (Mode mode : {Mode::kStdio, Mode::kHttpStreamed, Mode::kHttpJson}) {
    SCOPED_TRACE(ModeName(mode));
    Peer peer(mode);
    ASSERT_TRUE(peer.Start({"--tools", "250", "--page-size", "100"}));
    Client client(TestClientOptions());
    auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport());
    ASSERT_TRUE(session) << session.error().text();
    // 250 fillers and the peer's 6 own tools: pages of 100, 100 and 56.
    struct PageCase {
      // `cursor` is what the request sends and `next` what the answer must return, so each row's
      // `next` is the `cursor` of the row after it. The empty `next` in the last row marks the end
      // of the paging.
      std::string cursor, first, last, next;
      size_t size;
    };
    for (const auto& c : std::vector<PageCase>{{"", "tool-000", "tool-099", "after-99", 100},
                                               {"after-99", "tool-100", "tool-199", "after-199", 100},
                                               {"after-199", "tool-200", "big", "", 56}}) {
      auto page = (*session)->ListTools(CancelToken().WithTimeout(20s), c.cursor);
      ASSERT_TRUE(page) << page.error().text();
      auto names = Names(page->tools);
      // An ASSERT, because front() and back() below are undefined on an empty list.
      ASSERT_EQ(names.size(), c.size) << c.cursor;
      EXPECT_EQ(names.front(), c.first);
      EXPECT_EQ(names.back(), c.last);
      EXPECT_EQ(page->next_cursor, c.next);
      // Each tool as sent, members included.
      EXPECT_EQ(page->tools.at(0).at("inputSchema"), json::parse(R"({"type":"object"})"));
    }
    EXPECT_TRUE((*session)->Close());
  }
}

// The handler lists the tools itself on each notice, so `seen` shows both how often it ran and
// what the server offered at that moment.
TEST(McpClientSdkPeer, AddedToolsRunTheHandlerOncePerNotice) {
  REQUIRE_COMPONENT(SdkPeerUnavailable());
  for (Mode mode : {Mode::kStdio, Mode::kHttpStreamed}) {
    SCOPED_TRACE(ModeName(mode));
    TempDir dir;
    const std::string rec = dir.Sub("record.jsonl");
    Peer peer(mode);
    ASSERT_TRUE(peer.Start({"--record", rec}));
    std::mutex mu;
    std::vector<std::vector<std::string>> seen;  // the tools each run of the handler listed
    ClientOptions options = TestClientOptions();
    options.on_tools_list_changed = [&](ClientSession& s) {
      auto page = s.ListTools(CancelToken().WithTimeout(20s), "");
      std::lock_guard lock(mu);
      // A failed listing is stored as its error text. It still counts as a run, but the name
      // checks below then fail.
      seen.push_back(page ? Names(page->tools) : std::vector<std::string>{page.error().text()});
    };
    Client client(options);
    auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport());
    ASSERT_TRUE(session) << session.error().text();
    if (mode != Mode::kStdio) {
      // Over HTTP the notice travels on the server's stream; the SDK drops it while none is open.
      ASSERT_TRUE(WaitUntil([&] {
        // The peer's record of the GET is the sign that the client has asked for the stream; tools
        // are added only after that.
        for (const auto& r : ReadRecord(rec)) {
          if (r["method"] == "GET" && r["path"] == "/mcp") return true;
        }
        return false;
      }));
    }
    for (const char* name : {"added-1", "added-2"}) {
      auto added = (*session)->CallTool(CancelToken().WithTimeout(20s), "add-tool", fmt::format(R"({{"name":"{}"}})", name));
      ASSERT_TRUE(added) << added.error().text();
    }
    auto has = [](const std::vector<std::string>& names, const char* name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    // Two runs alone are not enough: the latest listing must also contain the second tool.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return seen.size() >= 2 && has(seen.back(), "added-2");
    })) << seen.size();
    // A round trip later no third run has come.
    EXPECT_TRUE((*session)->Ping(CancelToken().WithTimeout(20s)));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(seen.size(), 2u);
      // Nothing is said about "added-2" here, because the first run's listing may reach the server
      // after the second tool was added.
      EXPECT_TRUE(has(seen[0], "added-1"));
      EXPECT_TRUE(has(seen[1], "added-1"));
    }
    // Calling the tool shows that it can be used in the same session, not just listed.
    auto called = (*session)->CallTool(CancelToken().WithTimeout(20s), "added-2", "");
    ASSERT_TRUE(called) << called.error().text();
    EXPECT_EQ(called->at("content").at(0).at("text"), "added-2");
    EXPECT_TRUE((*session)->Close());
  }
}

// The SDK's server drops a notice while the session has no stream of its own open: a
// connect returns only once the server has answered the stream's GET, so a tool added at once
// still reaches the handler when that GET is answered late.
TEST(McpClientSdkPeer, ANoticeRightAfterConnectingArrivesWhenTheStreamOpensLate) {
  REQUIRE_COMPONENT(SdkPeerUnavailable());
  Peer peer(Mode::kHttpStreamed);
  // Makes the peer hold back its answer to the GET, which widens the gap in which a notice could
  // get lost.
  ASSERT_TRUE(peer.Start({"--hold-get", "400"}));
  // Atomic because the handler changes it while this thread polls it. It is declared before the
  // client, so it is still there if the handler runs late.
  std::atomic<int> runs{0};
  ClientOptions options = TestClientOptions();
  options.on_tools_list_changed = [&](ClientSession&) { ++runs; };
  Client client(options);
  auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport());
  ASSERT_TRUE(session) << session.error().text();
  auto added = (*session)->CallTool(CancelToken().WithTimeout(20s), "add-tool", R"({"name":"at-once"})");
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_TRUE((*session)->Close());
}

// The tool closes the stream its own answer was due on. The client has to open a GET that names
// the last event it received, and the answer to the original call comes through that; the caller
// notices nothing.
TEST(McpClientSdkPeer, AnAnswerAfterAClosedStreamArrivesThroughAResumedGet) {
  REQUIRE_COMPONENT(SdkPeerUnavailable());
  TempDir dir;
  const std::string rec = dir.Sub("record.jsonl");
  NodeHttpPeer peer;
  ASSERT_TRUE(peer.StartSdkPeer({"--record", rec, "--retry", "100"}));
  Client client(TestClientOptions());
  auto session = client.Connect(CancelToken().WithTimeout(20s), HookedHttp(peer.Url()));
  ASSERT_TRUE(session) << session.error().text();
  auto r = (*session)->CallTool(CancelToken().WithTimeout(20s), "close-stream", "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, json::parse(R"({"content":[{"type":"text","text":"resumed"}]})"));
  // Without this flag the loop would also pass when no resumed GET was recorded at all.
  bool resumed = false;
  for (const auto& rq : ReadRecord(rec)) {
    if (rq["method"] == "GET" && rq["headers"].contains("last-event-id")) {
      resumed = true;
      EXPECT_FALSE(rq["headers"]["last-event-id"].get<std::string>().empty());
      // A resumed GET is a request like the others and has to carry the hook's headers too.
      EXPECT_EQ(rq["headers"].value("authorization", ""), std::string("Bearer ") + kToken);
    }
  }
  EXPECT_TRUE(resumed);
  // The closed stream belonged to one call, so it must not count as the end of the session.
  EXPECT_FALSE((*session)->closed());
  EXPECT_TRUE((*session)->Ping(CancelToken().WithTimeout(20s)));
  EXPECT_TRUE((*session)->Close());
}

// Sends requests of several kinds, cuts one call short and closes the session, then goes through
// the peer's whole record. The checks on headers come last because only then is the record
// complete.
TEST(McpClientSdkPeer, SessionHeadersOnEveryLaterRequestCancellationsAndDeleteAtClose) {
  REQUIRE_COMPONENT(SdkPeerUnavailable());
  for (Mode mode : {Mode::kHttpStreamed, Mode::kHttpJson}) {
    SCOPED_TRACE(ModeName(mode));
    TempDir dir;
    const std::string rec = dir.Sub("record.jsonl");
    Peer peer(mode);
    ASSERT_TRUE(peer.Start({"--record", rec}));
    Client client(TestClientOptions());
    auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport());
    ASSERT_TRUE(session) << session.error().text();
    auto& s = **session;
    ASSERT_TRUE(s.ListTools(CancelToken().WithTimeout(20s), ""));
    ASSERT_TRUE(s.CallTool(CancelToken().WithTimeout(20s), "echo", R"({"text":"hi"})"));

    // A call stopped once the peer has it: it returns at once and the peer hears of it.
    std::stop_source stop;
    std::atomic<std::chrono::steady_clock::time_point> stopped_at{std::chrono::steady_clock::time_point::max()};
    // The stop waits until the peer has recorded the call. Stopping earlier could end the call
    // before it was sent, and there would be nothing to cancel on the other side.
    std::thread stopper([&] {
      WaitUntil([&] {
        return !FindMessage(ReadRecord(rec), [](const json& m) { return m.value("method", "") == "tools/call" && m["params"]["name"] == "wait"; }).is_null();
      });
      stopped_at = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    // Asks for a wait of 30 s and sets no deadline, so returning within 2 s of the stop can only
    // come from the token.
    auto cut = s.CallTool(CancelToken(stop.get_token()), "wait", R"({"ms":30000})");
    // The thread must be joined before an ASSERT can leave the scope, and the join also makes sure
    // stopped_at is set before it is read.
    stopper.join();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(isCancelled(cut.error())) << cut.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at.load(), 2s);
    // Fetched again for its id, which the cancellation must name as requestId.
    const json call = FindMessage(ReadRecord(rec), [](const json& m) { return m.value("method", "") == "tools/call" && m["params"]["name"] == "wait"; });
    ASSERT_TRUE(WaitUntil([&] {
      return !FindMessage(ReadRecord(rec), [&](const json& m) {
                return m.value("method", "") == "notifications/cancelled" && m["params"]["requestId"] == call["id"];
              }).is_null();
    }));
    EXPECT_TRUE(s.Ping(CancelToken().WithTimeout(20s)));
    EXPECT_TRUE(s.Close());

    // Read after Close, so that the DELETE is in it.
    const auto records = ReadRecord(rec);
    ASSERT_GE(records.size(), 6u);
    ASSERT_EQ(records[0]["body"].value("method", ""), "initialize");
    // The first request cannot carry a session id or an agreed protocol version, because both come
    // out of the answer to it.
    EXPECT_FALSE(records[0]["headers"].contains("mcp-session-id"));
    EXPECT_FALSE(records[0]["headers"].contains("mcp-protocol-version"));
    std::string sid;
    bool deleted = false;
    // Starts at 1 to leave out initialize; every later request has to carry the headers, whichever
    // kind it is.
    for (size_t i = 1; i < records.size(); ++i) {
      const auto& h = records[i]["headers"];
      SCOPED_TRACE(records[i].dump());
      ASSERT_TRUE(h.contains("mcp-session-id"));
      // The id is the server's choice, so the first one found becomes the measure for the rest.
      if (sid.empty()) sid = h["mcp-session-id"];
      EXPECT_EQ(h["mcp-session-id"], sid);
      EXPECT_EQ(h.value("mcp-protocol-version", ""), "2025-11-25");
      EXPECT_EQ(h.value("authorization", ""), std::string("Bearer ") + kToken);
      EXPECT_EQ(h.value("user-agent", ""), kUserAgent);
      if (records[i]["method"] == "DELETE") deleted = true;
    }
    EXPECT_TRUE(deleted);
    // Being last means that nothing was sent on the session after it was given up.
    EXPECT_EQ(records.back()["method"], "DELETE");
  }
}

// The tool makes the peer forget the session while the client still believes in it. The client has
// to notice from the 404, close its side and keep the cause for later calls.
TEST(McpClientSdkPeer, ADroppedSessionClosesTheSession) {
  REQUIRE_COMPONENT(SdkPeerUnavailable());
  for (Mode mode : {Mode::kHttpStreamed, Mode::kHttpJson}) {
    SCOPED_TRACE(ModeName(mode));
    Peer peer(mode);
    ASSERT_TRUE(peer.Start({}));
    Client client(TestClientOptions());
    auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport());
    ASSERT_TRUE(session) << session.error().text();
    auto& s = **session;
    ASSERT_TRUE(s.CallTool(CancelToken().WithTimeout(20s), "forget-session", ""));
    // The next request (or the reopened server stream) meets 404.
    ASSERT_TRUE(WaitUntil([&] {
      // Polls until the error has the expected start; a ping that succeeds or fails in another way
      // just leads to the next try.
      auto p = s.Ping(CancelToken().WithTimeout(20s));
      return !p && p.error().text().rfind("connection closed: ", 0) == 0;
    }));
    EXPECT_TRUE(s.closed());
    auto after = s.CallTool(CancelToken().WithTimeout(20s), "echo", R"({"text":"x"})");
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().text().find("connection closed: "), std::string::npos) << after.error().text();
    // A call made after the session has closed still names the original cause, not just that the
    // connection is gone.
    EXPECT_NE(after.error().text().find("404"), std::string::npos) << after.error().text();
    // Closing a session that has already closed by itself reports success.
    EXPECT_TRUE(s.Close());
  }
}

TEST(McpClientSdkPeer, RedirectsKeepMethodBodyAndHookHeadersOnlyOnTheOrigin) {
  REQUIRE_COMPONENT(SdkPeerUnavailable());
  TempDir dir;
  const std::string rec_far = dir.Sub("far.jsonl");
  const std::string rec_near = dir.Sub("near.jsonl");
  // Started first because the near peer needs its address for the redirect. The two listen on
  // different ports and are therefore different origins.
  NodeHttpPeer far;
  ASSERT_TRUE(far.StartSdkPeer({"--record", rec_far}));
  NodeHttpPeer near;
  ASSERT_TRUE(near.StartSdkPeer({"--record", rec_near, "--away", far.Url()}));

  // One whole session through the given path: connect, one call, close. It returns a Status
  // instead of asserting, since ASSERT macros need a function returning void; the caller asserts
  // on the result.
  auto cycle = [&](const std::string& path) -> Status {
    Client client(TestClientOptions());
    auto session = client.Connect(CancelToken().WithTimeout(20s), HookedHttp(near.Url(path)));
    if (!session) return Fail(session.error());
    auto echo = (*session)->CallTool(CancelToken().WithTimeout(20s), "echo", R"({"text":"carried"})");
    if (!echo) return Fail(echo.error());
    if (echo->at("content").at(0).at("text") != "carried") return Fail("echo answered " + echo->dump());
    return (*session)->Close();
  };

  struct RedirectCase {
    std::string path;
    std::string status;
  };
  for (const auto& c : std::vector<RedirectCase>{{"/r307", "307"}, {"/r302", "302"}}) {
    SCOPED_TRACE(c.path);
    // Starts each case with an empty record, so requests of the previous one are not counted.
    std::filesystem::remove(rec_near);
    ASSERT_TRUE(cycle(c.path));
    // Every request went to the redirect, then again to /mcp with its method, body and the
    // hook's headers. notifications/initialized and the server stream's GET are sent without
    // waiting for their answers, so their repeats may be cut off by the session's close: they
    // are left out of the comparison when they did not arrive.
    const auto records = ReadRecord(rec_near);
    // Multisets, because the order of concurrent requests can vary while the number of equal ones
    // matters. The key is method and body, for example "GET null" for a request without a body.
    std::multiset<std::string> hops, arrivals;
    for (const auto& r : records) {
      SCOPED_TRACE(r.dump());
      const std::string key = r["method"].get<std::string>() + " " + r["body"].dump();
      if (r["path"] == c.path) {
        hops.insert(key);
        continue;
      }
      EXPECT_EQ(r["path"], "/mcp");
      arrivals.insert(key);
      EXPECT_EQ(r["headers"].value("authorization", ""), std::string("Bearer ") + kToken);
      EXPECT_EQ(r["headers"].value("user-agent", ""), kUserAgent);
    }
    const std::string initialized = R"(POST {"jsonrpc":"2.0","method":"notifications/initialized"})";
    for (const std::string& unawaited : {initialized, std::string("GET null")}) {
      // Erases through an iterator to take out a single entry; erasing by value would remove all
      // equal ones.
      if (hops.count(unawaited) > arrivals.count(unawaited)) hops.erase(hops.find(unawaited));
    }
    // At least the awaited ones: initialize, the tool call and the close's DELETE.
    EXPECT_GE(arrivals.size(), 3u);
    // Equal sets mean that a POST stayed a POST with the same body. That holds for the 302 too,
    // where many HTTP clients switch to GET.
    EXPECT_EQ(hops, arrivals);
    ASSERT_GE(records.size(), 2u);
    // Record 0 is the request that met the redirect, and record 1 is its repeat at /mcp. Nothing
    // else comes between them, since the client waits for the answer to initialize.
    EXPECT_EQ(records[1]["body"].value("method", ""), "initialize");
  }

  // A 307 to another port: the session works there, without the hook's headers.
  std::filesystem::remove(rec_near);
  ASSERT_TRUE(cycle("/away"));
  const auto records = ReadRecord(rec_far);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0]["body"].value("method", ""), "initialize");
  for (const auto& r : records) {
    SCOPED_TRACE(r.dump());
    EXPECT_FALSE(r["headers"].contains("authorization"));
    EXPECT_NE(r["headers"].value("user-agent", ""), kUserAgent);
    // Searches the whole entry, so the token would also be found in another header, the path or
    // the body.
    EXPECT_EQ(r.dump().find(kToken), std::string::npos);
  }
  // The near peer did get the token, which shows that the hook was in use and that its headers
  // were dropped on the way to the other origin.
  EXPECT_EQ(ReadRecord(rec_near).front()["headers"].value("authorization", ""), std::string("Bearer ") + kToken);
}

// Both cases come to four GETs, the first stream and three reopens: with two cuts the third reopen
// holds, with three it is cut as well and the client gives up.
TEST(McpClientSdkPeer, ADroppedServerStreamSurvivesTwoCutReopensButNotThree) {
  REQUIRE_COMPONENT(SdkPeerUnavailable());
  struct DropCase {
    int cuts;
    bool survives;
  };
  for (const auto& c : {DropCase{2, true}, DropCase{3, false}}) {
    SCOPED_TRACE(c.cuts);
    TempDir dir;
    const std::string rec = dir.Sub("proxy.jsonl");
    NodeHttpPeer server;
    ASSERT_TRUE(server.StartSdkPeer({}));
    NodeHttpPeer proxy;
    ASSERT_TRUE(proxy.StartSdkPeer({"--proxy", server.Url("/"), "--record", rec, "--cut-gets", std::to_string(c.cuts)}));
    std::atomic<int> notices{0};
    ClientOptions options = TestClientOptions();
    options.on_tools_list_changed = [&](ClientSession&) { ++notices; };
    Client client(options);
    auto session = client.Connect(CancelToken().WithTimeout(20s), HookedHttp(proxy.Url()));
    ASSERT_TRUE(session) << session.error().text();
    auto& s = **session;
    // Counts through the proxy's record, as the proxy sees each attempt to open the stream,
    // including those it cuts.
    auto gets = [&] {
      int n = 0;
      for (const auto& r : ReadRecord(rec)) n += r["method"] == "GET" ? 1 : 0;
      return n;
    };
    // The stream has to be open before the drop below, or there would be nothing to cut.
    ASSERT_TRUE(WaitUntil([&] { return gets() >= 1; }));
    net::ClientRequest drop;
    drop.url = proxy.Url("/drop");
    drop.timeout = 10s;
    ASSERT_TRUE(net::DoRequest(drop));
    if (c.survives) {
      // The third reopen holds: notices flow again (the server drops those sent while no
      // stream is open, so add tools until one arrives).
      ASSERT_TRUE(WaitUntil([&] { return gets() >= 1 + c.cuts + 1; }));
      bool heard = false;
      // Each try adds a tool under a new name and gives the notice 1 s to arrive, up to 20 tries
      // in all.
      for (int i = 0; i < 20 && !heard; ++i) {
        ASSERT_TRUE(s.CallTool(CancelToken().WithTimeout(20s), "add-tool", fmt::format(R"({{"name":"t{}"}})", i)));
        heard = WaitUntil([&] { return notices.load() > 0; }, 1s);
      }
      EXPECT_TRUE(heard);
      EXPECT_FALSE(s.closed());
      EXPECT_TRUE(s.Ping(CancelToken().WithTimeout(20s)));
    } else {
      // No request is made while waiting, so the loss of the stream alone has to close the
      // session.
      ASSERT_TRUE(WaitUntil([&] { return s.closed(); }));
      auto p = s.Ping(CancelToken().WithTimeout(20s));
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text().rfind("connection closed: ", 0), 0u) << p.error().text();
      // An exact count, 1 + 3 = 4: after the third cut no further reopen is tried.
      EXPECT_EQ(gets(), 1 + c.cuts);
    }
    EXPECT_TRUE(s.Close());
  }
}

// A JSON body or an event above 64 MiB (a line over stdio: client_stdio_test.cpp).
TEST(McpClientSdkPeer, AnAnswerAboveTheBoundClosesTheSession) {
  REQUIRE_COMPONENT(SdkPeerUnavailable());
  for (Mode mode : {Mode::kHttpStreamed, Mode::kHttpJson}) {
    SCOPED_TRACE(ModeName(mode));
    Peer peer(mode);
    ASSERT_TRUE(peer.Start({}));
    Client client(TestClientOptions());
    auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport());
    ASSERT_TRUE(session) << session.error().text();
    auto& s = **session;
    // 65u << 20 is 65 MiB, or 68157440 bytes, which is 1 MiB above the bound even before the JSON
    // around it.
    auto big = s.CallTool(CancelToken().WithTimeout(60s), "big", fmt::format(R"({{"bytes":{}}})", (65u << 20)));
    ASSERT_FALSE(big);
    // Compared as a whole, so the message must give the size as the cause and not a general read
    // error.
    EXPECT_EQ(big.error().text(), "connection closed: message too large");
    EXPECT_TRUE(s.closed());
    EXPECT_TRUE(s.Close());
  }
}

}  // namespace
}  // namespace quarnel::mcp::testing
