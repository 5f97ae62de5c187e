// The MCP client over streamable HTTP, against the reference server in its streamableHttp
// mode and against this library's own server (TestServer).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/cancel.h"
#include "base/net/http_client.h"
#include "base/spawn.h"
#include "client_test_support.h"
#include "mcp/http_client_transport.h"
#include "mcp_test_server.h"
#include "port_holder.h"
#include "testlib/test_support.h"

namespace quarnel::mcp::testing {
namespace {

using namespace std::chrono_literals;

// The reference server in streamableHttp mode on a free loopback port.
Status StartEverything(NodeHttpPeer& peer) {
  // No port is known yet at this point, so the environment entry carries the {port} placeholder
  // for Start to fill in.
  return peer.Start({EverythingDir() + "/dist/index.js", "streamableHttp"}, {"PORT={port}"});
}

// An empty token means no header hook at all, so such a transport sends neither the Authorization
// header nor the User-Agent set below.
std::unique_ptr<ClientTransport> HttpTransport(const std::string& url, std::chrono::milliseconds exchange = 120s,
                                               std::string token = "") {
  HttpClientTransportOptions o;
  o.endpoint = url;
  o.exchange_timeout = exchange;
  if (!token.empty()) {
    // The token is captured by copy because the hook lives on in the transport after this function
    // has returned.
    o.header_hook = [token](net::Headers& h) {
      h.Set("Authorization", "Bearer " + token);
      h.Set("User-Agent", "Quarnel/1.8.2 Connector");
    };
  }
  return NewHttpClientTransport(std::move(o));
}

// Several sessions share one server process: a probe that measures speed, the main session `s`
// with the short time-out, a wide one for concurrent calls and one through a proxy. `s` stays open
// throughout and is pinged near the end, to show that the others did not disturb it.
TEST(McpClientHttp, ReferenceServerToolsStreamsAndCancellation) {
  REQUIRE_COMPONENT(EverythingUnavailable());
  NodeHttpPeer server;
  ASSERT_TRUE(StartEverything(server));
  Client client(TestClientOptions());
  // A short exchange time-out, made from this machine's speed (ten round trips of a plain call
  // on a warmed server, at least 1 s): the GET stream and a streamed call three times as long
  // still live.
  std::chrono::milliseconds exchange = 1s;
  {
    auto probe = client.Connect(CancelToken().WithTimeout(60s), HttpTransport(server.Url()));
    ASSERT_TRUE(probe) << probe.error().text();
    // The clock starts after Connect, so the handshake is not part of the measured round trip.
    const auto began = std::chrono::steady_clock::now();
    auto answered = (*probe)->CallTool(CancelToken().WithTimeout(60s), "echo", R"({"message":"probe"})");
    ASSERT_TRUE(answered) << answered.error().text();
    const auto roundTrip =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // A round trip of 40 ms gives 400 ms, which is raised to 1 s; one of 250 ms gives 2.5 s.
    exchange = std::max<std::chrono::milliseconds>(1s, roundTrip * 10);
    EXPECT_TRUE((*probe)->Close());
  }
  // Rounds the time-out up to whole seconds before tripling it: 1000 ms gives 3 s, 2500 ms counts
  // as 3 s and gives 9 s.
  const int slowSeconds = static_cast<int>(3 * ((exchange.count() + 999) / 1000));
  auto session = client.Connect(CancelToken().WithTimeout(20s), HttpTransport(server.Url(), exchange));
  ASSERT_TRUE(session) << session.error().text();
  auto& s = **session;
  EXPECT_EQ(s.protocol_version(), "2025-11-25");

  auto page = s.ListTools(CancelToken().WithTimeout(20s), "");
  ASSERT_TRUE(page) << page.error().text();
  // A lower bound, so a server that offers more tools still passes.
  EXPECT_GE(page->tools.size(), 5u);

  auto echo = s.CallTool(CancelToken().WithTimeout(20s), "echo", R"({"message":"hi"})");
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_EQ(*echo, json::parse(R"({"content":[{"type":"text","text":"Echo: hi"}]})"));

  auto image = s.CallTool(CancelToken().WithTimeout(20s), "get-tiny-image", "");
  ASSERT_TRUE(image) << image.error().text();
  bool has_image = false;
  for (const auto& c : image->at("content")) has_image = has_image || c.value("type", "") == "image";
  EXPECT_TRUE(has_image) << image->dump();

  auto structured = s.CallTool(CancelToken().WithTimeout(20s), "get-structured-content", R"({"location":"Chicago"})");
  ASSERT_TRUE(structured) << structured.error().text();
  EXPECT_TRUE(structured->contains("structuredContent"));

  // The call's own deadline lies 30 s beyond the operation's length, so if anything cuts the call
  // at the length of one exchange, it is the transport's time-out. With a 1 s exchange the
  // operation takes 3 s and the deadline is 33 s.
  auto slow = s.CallTool(CancelToken().WithTimeout(std::chrono::seconds(30 + slowSeconds)),
                         "trigger-long-running-operation", fmt::format(R"({{"duration":{},"steps":3}})", slowSeconds));
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_FALSE(s.closed());
  EXPECT_TRUE(s.Ping(CancelToken().WithTimeout(10s)));

  // Concurrent calls each get their own answer. On a session of its own with the usual
  // exchange time-out: a loaded machine may take the one-threaded server past 1 s for 32.
  auto wide = client.Connect(CancelToken().WithTimeout(20s), HttpTransport(server.Url()));
  ASSERT_TRUE(wide) << wide.error().text();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock. The elements are read only after the joins.
  std::vector<std::string> got(32);
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      auto r = (*wide)->CallTool(CancelToken().WithTimeout(30s), "get-sum", fmt::format(R"({{"a":{},"b":1000}})", i));
      // A failed call stores its error text in place of the answer, which the check below then
      // prints.
      got[i] = r ? r->at("content").at(0).value("text", "") : r.error().text();
    });
  }
  for (auto& t : threads) t.join();
  // The sums run from 1000 to 1031 and are all different, so an answer delivered to the wrong
  // caller lacks the expected number.
  for (int i = 0; i < 32; ++i) EXPECT_NE(got[i].find(std::to_string(i + 1000)), std::string::npos) << got[i];
  EXPECT_TRUE((*wide)->Close());

  // A stopped token returns at once and tells the server. The call goes through a recording
  // proxy so the token stops once the call is on its way to the server.
  quarnel::testing::TempDir dir;
  const std::string rec = dir.Sub("proxy.jsonl");
  NodeHttpPeer proxy;
  ASSERT_TRUE(proxy.StartSdkPeer({"--proxy", server.Url("/"), "--record", rec}));
  auto proxied = client.Connect(CancelToken().WithTimeout(20s), HttpTransport(proxy.Url()));
  ASSERT_TRUE(proxied) << proxied.error().text();
  // The method is compared first because && then skips the params lookup for messages of other
  // kinds, which may have no such member.
  auto long_call = [&](const json& m) {
    return m.value("method", "") == "tools/call" && m["params"]["name"] == "trigger-long-running-operation";
  };
  // Reads the record anew on each call, as the proxy keeps adding to it. Entries whose body is not
  // an object are passed over.
  auto recorded = [&](const std::function<bool(const json&)>& pred) -> json {
    for (const auto& r : ReadRecord(rec)) {
      if (r["body"].is_object() && pred(r["body"])) return r["body"];
    }
    return nullptr;
  };
  std::stop_source stop;
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{std::chrono::steady_clock::time_point::max()};
  // CallTool blocks this thread, so the stop has to come from another one. It is requested even if
  // the wait ends without a match; the call has no deadline of its own and would otherwise run to
  // its end.
  std::thread stopper([&] {
    WaitUntil([&] { return !recorded(long_call).is_null(); });
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto cut = (*proxied)->CallTool(CancelToken(stop.get_token()), "trigger-long-running-operation",
                                  R"({"duration":10,"steps":2})");
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(isCancelled(cut.error())) << cut.error().text();
  // Counted from the moment of the stop, not from the start of the call. The operation itself asks
  // for 10 s, so staying below 2 s means its end was not awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at.load(), 2s);
  const json call = recorded(long_call);
  ASSERT_FALSE(call.is_null());
  // The call may return before the notice is on record, so this polls. The requestId has to match
  // the id of the call that was cut.
  EXPECT_TRUE(WaitUntil([&] {
    return !recorded([&](const json& m) {
              return m.value("method", "") == "notifications/cancelled" && m["params"]["requestId"] == call["id"];
            }).is_null();
  }));
  EXPECT_TRUE((*proxied)->Ping(CancelToken().WithTimeout(10s)));
  EXPECT_TRUE((*proxied)->Close());
  EXPECT_TRUE(s.Ping(CancelToken().WithTimeout(10s)));

  EXPECT_TRUE(s.Close());
  auto after = s.Ping(CancelToken().WithTimeout(5s));
  ASSERT_FALSE(after);
  // rfind with position 0 looks only at the start of the text, so this checks a prefix.
  EXPECT_EQ(after.error().text().rfind("connection closed: ", 0), 0u);
}

TEST(McpClientHttp, OwnServerWholeCycleWithTheHookHeaders) {
  TestServer server;
  Client client(TestClientOptions());
  auto session = client.Connect(CancelToken().WithTimeout(20s), HttpTransport(server.Url(), 120s, kAliceToken));
  ASSERT_TRUE(session) << session.error().text();
  auto& s = **session;
  auto page = s.ListTools(CancelToken().WithTimeout(20s), "");
  ASSERT_TRUE(page) << page.error().text();
  auto echo = s.CallTool(CancelToken().WithTimeout(20s), "echo", R"({"text":"hi"})");
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_EQ(echo->at("content").at(0).at("text"), "hi");
  // This tool reports what the server saw of the request, which shows that the hook's User-Agent
  // arrived there.
  auto ctx = s.CallTool(CancelToken().WithTimeout(20s), "context", "{}");
  ASSERT_TRUE(ctx) << ctx.error().text();
  EXPECT_EQ(ctx->at("structuredContent").at("userAgent"), "Quarnel/1.8.2 Connector");
  EXPECT_EQ(ctx->at("structuredContent").at("protocolVersion"), "2025-11-25");
  EXPECT_FALSE(ctx->at("structuredContent").at("sessionId").get<std::string>().empty());
  EXPECT_TRUE(s.Ping(CancelToken().WithTimeout(20s)));
  EXPECT_TRUE(s.Close());
}

TEST(McpClientHttp, ListChangedOverTheServerStreamRunsTheHandler) {
  TestServer server;
  // Guards `seen`, which both the handler and the polling below use. Both are declared before the
  // client and the session, so they outlive the handler that refers to them.
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;  // tool names the handler listed, per notice
  ClientOptions options = TestClientOptions();
  options.on_tools_list_changed = [&](ClientSession& s) {
    auto page = s.ListTools(CancelToken().WithTimeout(20s), "");
    std::vector<std::string> names;
    if (page) {
      for (const auto& t : page->tools) names.push_back(t.value("name", ""));
    }
    // Taken after the listing, so the mutex is not held during a round trip to the server.
    std::lock_guard lock(mu);
    seen.push_back(names);
  };
  Client client(options);
  auto session = client.Connect(CancelToken().WithTimeout(20s), HttpTransport(server.Url(), 120s, kAliceToken));
  ASSERT_TRUE(session) << session.error().text();
  // The notice travels on the server's stream (held by the server until that stream opens).
  Tool added;
  added.name = "added-later";
  added.description = "Added at run time";
  added.handler = [](ToolCallContext&, const json&) -> Result<ToolResult> { return ToolResult::Text("x"); };
  ASSERT_TRUE(server.server().AddTool(added));
  // Any run that listed the tool will do; the number of runs is not checked here.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    for (const auto& names : seen) {
      if (std::find(names.begin(), names.end(), "added-later") != names.end()) return true;
    }
    return false;
  }));
  EXPECT_TRUE((*session)->Close());
}

TEST(McpClientHttp, FailuresNameTheirCause) {
  TestServer server;
  {
    Client client(TestClientOptions());
    auto session = client.Connect(CancelToken().WithTimeout(20s), HttpTransport(server.Url(), 120s, "wrong"));
    ASSERT_FALSE(session);
    EXPECT_NE(session.error().text().find("MCP server answered HTTP 401 Unauthorized"), std::string::npos)
        << session.error().text();
    EXPECT_EQ(session.error().text().find("wrong"), std::string::npos);  // the token stays out
  }
  {
    // Nothing is expected to listen on a port that was just found free, so the connection attempt
    // itself fails.
    const int port = FreeLoopbackPort();
    Client client(TestClientOptions());
    auto session = client.Connect(CancelToken().WithTimeout(20s),
                                  HttpTransport("http://127.0.0.1:" + std::to_string(port) + "/mcp"));
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().IsNetworkError()) << session.error().text();
  }
}

TEST(McpClientHttp, OriginsAndEvents) {
  struct OriginCase {
    std::string url, origin;
  };
  // The origin has scheme and host in lower case and always a port, 443 being filled in for https.
  // User info, path and query are dropped, and the brackets of an IPv6 address stay. Another
  // scheme or a missing host gives an empty string.
  for (const auto& c : std::vector<OriginCase>{{"http://127.0.0.1:80/mcp", "http://127.0.0.1:80"},
                                               {"HTTPS://Example.COM/x?y", "https://example.com:443"},
                                               {"http://u:p@host:81", "http://host:81"},
                                               {"http://[::1]:9/mcp", "http://[::1]:9"},
                                               {"ftp://host/", ""},
                                               {"http:///x", ""}}) {
    EXPECT_EQ(UrlOrigin(c.url), c.origin) << c.url;
  }
  // The bound does not apply to the stream as a whole: the two feeds below come to 76 bytes and
  // pass with a bound of 64.
  SseParser parser(64);
  std::vector<SseEvent> events;
  auto keep = [&](SseEvent& e) { events.push_back(e); };
  // Mixes both line endings and stops in the middle of a data line, so the parser has to keep the
  // unfinished line until the next feed.
  ASSERT_TRUE(parser.Feed("id: p1\ndata:\n\n: comment\r\nretry: 1500\ndata: {\"a\"", keep));
  // Completes the line to {"a":1}. The last "event: x" is not followed by a blank line, so it
  // yields no event and the count stays at two.
  ASSERT_TRUE(parser.Feed(":1}\ndata: second\r\n\r\nevent: x\n", keep));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "p1");
  EXPECT_TRUE(events[0].data.empty());  // the priming event: no message
  // Several data lines of one event are joined with a newline.
  EXPECT_EQ(events[1].data, "{\"a\":1}\nsecond");
  EXPECT_EQ(events[1].retry_ms, 1500);
  EXPECT_FALSE(parser.Feed(std::string(100, 'x'), keep));  // above the bound
}

}  // namespace
}  // namespace quarnel::mcp::testing
