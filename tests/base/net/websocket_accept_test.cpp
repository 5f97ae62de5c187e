// The server role of the WebSocket connection on the HTTP server: a handler takes its
// connection over and answers the handshake; Shutdown does not wait for the stream, Close
// ends it; a request that is no handshake is answered by the upgrade.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/net/websocket_client.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;

struct EchoServer {
  std::unique_ptr<HttpServer> server;
  std::atomic<int> handlersRunning{0};
  std::promise<Status> upgradeFailure;
  std::atomic<bool> failureSet{false};

  explicit EchoServer(bool pongsOnly = false, std::chrono::milliseconds readTimeout = 0ms) {
    HttpServerOptions o;
    o.host = "127.0.0.1";
    auto s = HttpServer::Listen(o, [this, pongsOnly, readTimeout](const HttpRequest& req, ResponseWriter& w) {
      ++handlersRunning;
      auto taken = w.Takeover();
      ASSERT_TRUE(taken) << taken.error().text();
      EXPECT_FALSE(w.Takeover()) << "a connection is taken over once";
      WebSocketAcceptOptions opts;
      opts.max_message_size = 16;
      auto conn = AcceptWebSocket(req, *taken, opts);
      if (!conn) {
        if (!failureSet.exchange(true)) upgradeFailure.set_value(Fail(conn.error()));
        --handlersRunning;
        return;
      }
      WebSocketConnection* c = conn->get();
      WebSocketServeHandlers handlers;
      handlers.messages_renew_deadline = !pongsOnly;
      // Writes come from other threads than Serve's; they end once the connection does.
      std::vector<std::thread> writers;
      handlers.on_message = [c, &writers](WebSocketMessage m) {
        writers.emplace_back([c, text = "echo:" + m.data] { (void)c->Send(text, false, 5s); });
      };
      (void)(*conn)->Serve(handlers, readTimeout);
      for (auto& t : writers) t.join();
      --handlersRunning;
    });
    EXPECT_TRUE(s) << s.error().text();
    server = std::move(*s);
    server->Start();
  }
  std::string url() { return fmt::format("ws://127.0.0.1:{}/ws?x=1", server->port()); }
};

TEST(WebSocketAccept, EchoesThenOutlivesShutdownUntilClose) {
  EchoServer echo;
  auto conn = DialWebSocket(CancelToken(), echo.url(), {});
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->WriteText("hi"));
  auto m = (*conn)->Read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "echo:hi");
  EXPECT_TRUE((*conn)->Subprotocol().empty());

  // A message over the largest size ends the connection.
  ASSERT_TRUE((*conn)->WriteText(std::string(17, 'x')));
  EXPECT_FALSE((*conn)->Read());
  // Its handler ends soon after the client sees the close.
  const auto ended = std::chrono::steady_clock::now() + 30s;
  while (echo.handlersRunning.load() != 0 && std::chrono::steady_clock::now() < ended) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(echo.handlersRunning.load(), 0) << "the first connection's handler did not end";

  auto second = DialWebSocket(CancelToken(), echo.url(), {});
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE((*second)->WriteText("again"));
  ASSERT_TRUE((*second)->Read());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(echo.server->Shutdown(30s)) << "a taken connection is not waited for";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(echo.handlersRunning.load(), 1) << "the stream goes on after Shutdown";
  echo.server->Close();
  EXPECT_FALSE((*second)->Read()) << "Close ends a taken connection";
}

TEST(WebSocketAccept, ARequestThatIsNoHandshakeIsAnsweredByTheUpgrade) {
  EchoServer echo;
  ClientRequest req;
  req.method = "GET";
  req.url = fmt::format("http://127.0.0.1:{}/ws", echo.server->port());
  req.timeout = 60s;
  auto resp = DoRequest(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 400);
  auto failure = echo.upgradeFailure.get_future();
  ASSERT_EQ(failure.wait_for(60s), std::future_status::ready);
  auto st = failure.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("websocket: handshake: ")) << st.error().text();
}

TEST(WebSocketAccept, OnlyPongsRenewTheDeadlineWhenAsked) {
  // The client here never reads, so it never answers a ping: with pongs only, its own
  // messages do not keep it alive past the deadline.
  EchoServer echo(true, 300ms);
  auto conn = DialWebSocket(CancelToken(), echo.url(), {});
  ASSERT_TRUE(conn) << conn.error().text();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (echo.handlersRunning.load() > 0 && std::chrono::steady_clock::now() < until) {
    (void)(*conn)->WriteText("tick");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(echo.handlersRunning.load(), 0) << "messages alone did not keep the stream";
}

// A server that pings its client every 50 ms until told to stop, so that a client's read
// deadline stays alive only through the server's pings.
struct PingingServer {
  std::unique_ptr<HttpServer> server;
  std::atomic<bool> pinging{true};

  PingingServer() {
    HttpServerOptions o;
    o.host = "127.0.0.1";
    auto s = HttpServer::Listen(o, [this](const HttpRequest& req, ResponseWriter& w) {
      auto taken = w.Takeover();
      ASSERT_TRUE(taken) << taken.error().text();
      auto conn = AcceptWebSocket(req, *taken, {});
      ASSERT_TRUE(conn) << conn.error().text();
      WebSocketConnection* c = conn->get();
      std::thread pinger([this, c] {
        while (pinging.load() && c->Ping(5s)) std::this_thread::sleep_for(50ms);
      });
      (void)c->Serve({}, 0ms);
      pinging = false;
      pinger.join();
    });
    EXPECT_TRUE(s) << s.error().text();
    server = std::move(*s);
    server->Start();
  }
  std::string url() { return fmt::format("ws://127.0.0.1:{}/ws", server->port()); }
};

TEST(WebSocketClientServe, HostPingsRenewTheReadDeadlineWhenAskedAndAreReported) {
  for (bool renew : {true, false}) {
    SCOPED_TRACE(renew);
    PingingServer host;
    auto conn = DialWebSocket(CancelToken(), host.url(), {});
    ASSERT_TRUE(conn) << conn.error().text();
    std::atomic<int> pings{0};
    WebSocketServeHandlers handlers;
    handlers.pings_renew_deadline = renew;
    handlers.on_ping = [&] {
      // Kept alive by pings well past the 2 s deadline, the host then stops pinging.
      if (++pings == 80) host.pinging = false;
    };
    Status served = (*conn)->Serve(handlers, 2s);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(), "websocket: read deadline exceeded");
    if (renew) EXPECT_GE(pings.load(), 80);
    else EXPECT_LT(pings.load(), 80);
    host.pinging = false;
  }
}

}  // namespace
}  // namespace quarnel::net
