// The server role of the WebSocket connection on the HTTP server: a handler takes its
// connection over and answers the handshake; Shutdown does not wait for the stream, Close
// ends it; a request that is no handshake is answered by the upgrade. A connection's
// shutdown never reaches a socket that took over the descriptor number its stream closed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

// The open descriptors of this process that `keep` accepts.
std::vector<int> OpenDescriptors(const std::function<bool(int)>& keep) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own && keep(fd)) out.push_back(fd);
  }
  ::closedir(d);
  return out;
}

// The other descriptors of the socket behind `fd`.
std::vector<int> OtherDescriptorsOf(int fd) {
  struct stat want{};
  if (::fstat(fd, &want) != 0) return {};
  return OpenDescriptors([&](int other) {
    struct stat st{};
    return other != fd && ::fstat(other, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
  });
}

// The TCP sockets of this process connected to loopback `port`.
std::vector<int> SocketsConnectedTo(int port) {
  return OpenDescriptors([&](int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
           ntohs(peer.sin_port) == port;
  });
}

// A socket pair whose first end is put on a descriptor number that is free.
struct Bystander {
  int planted = -1;
  int peer = -1;
  explicit Bystander(int number) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    // Both ends move above the numbers in play first, as the pair may have landed on them.
    const int a = ::fcntl(pair[0], F_DUPFD_CLOEXEC, kHigh);
    peer = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kHigh);
    ::close(pair[0]);
    ::close(pair[1]);
    if (a < 0) return;
    planted = ::dup2(a, number);
    ::close(a);
  }
  static constexpr int kHigh = 512;
  ~Bystander() {
    if (planted >= 0) ::close(planted);
    if (peer >= 0) ::close(peer);
  }
  // Whether the pair still carries bytes from the planted end (no shutdown reached it).
  bool Works() const {
    if (::send(planted, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT) != 2) return false;
    char buf[8];
    return ::recv(peer, buf, sizeof buf, MSG_DONTWAIT) == 2;
  }
};

// The numbers of `fds` that are no longer open.
std::vector<int> ClosedOnes(const std::vector<int>& fds) {
  std::vector<int> out;
  for (int fd : fds) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) out.push_back(fd);
  }
  return out;
}

// Beast closes a connection's stream descriptor by itself once its closing handshake is torn
// down (here: the server refuses an oversized message, and the client sees its close). The
// process may hand that number to a new socket at once; the connection's Close, when it comes
// later, must still end only its own socket and leave the new one alone. Both ends are here:
// the client after its Read failed, the server after its Serve returned.
TEST(WebSocketAccept, ClosingAfterTheStreamClosedLeavesTheDescriptorsNewOwnerAlone) {
  std::promise<std::vector<int>> serverClosed;  // numbers of the server's socket Beast closed
  // Set once the handler has looked through the process's descriptors: the client side opens
  // and closes descriptors only after that, so the look never meets one being closed.
  std::promise<void> scanned;
  std::promise<void> planted;
  std::promise<void> serverDone;
  HttpServerOptions o;
  o.host = "127.0.0.1";
  auto s = HttpServer::Listen(o, [&](const HttpRequest& req, ResponseWriter& w) {
    auto taken = w.Takeover();
    ASSERT_TRUE(taken) << taken.error().text();
    WebSocketAcceptOptions opts;
    opts.max_message_size = 16;
    auto conn = AcceptWebSocket(req, *taken, opts);
    ASSERT_TRUE(conn) << conn.error().text();
    const std::vector<int> copies = OtherDescriptorsOf(taken->fd);
    scanned.set_value();
    EXPECT_FALSE((*conn)->Serve({}, 0ms));
    serverClosed.set_value(ClosedOnes(copies));
    planted.get_future().wait();
    (*conn)->Close();
    conn->reset();
    serverDone.set_value();
  });
  ASSERT_TRUE(s) << s.error().text();
  auto& server = *s;
  server->Start();
  // Lets the handler end however the test does (the server's destructor waits for it).
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }
  } release{planted};

  auto conn = DialWebSocket(CancelToken(), fmt::format("ws://127.0.0.1:{}/ws", server->port()), {});
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_EQ(scanned.get_future().wait_for(60s), std::future_status::ready);
  const std::vector<int> clientFds = SocketsConnectedTo(server->port());
  ASSERT_FALSE(clientFds.empty());
  ASSERT_TRUE((*conn)->WriteText(std::string(17, 'x')));
  EXPECT_FALSE((*conn)->Read());
  const std::vector<int> closedOnClient = ClosedOnes(clientFds);
  ASSERT_FALSE(closedOnClient.empty()) << "the client's stream closed its descriptor";
  auto closedOnServerFuture = serverClosed.get_future();
  ASSERT_EQ(closedOnServerFuture.wait_for(60s), std::future_status::ready);
  const std::vector<int> closedOnServer = closedOnServerFuture.get();
  ASSERT_FALSE(closedOnServer.empty()) << "the server's stream closed its descriptor";

  struct Planted {
    std::unique_ptr<Bystander> b;
    std::string side;
  };
  std::vector<Planted> bystanders;
  for (int fd : closedOnClient) bystanders.push_back({std::make_unique<Bystander>(fd), "client"});
  for (int fd : closedOnServer) bystanders.push_back({std::make_unique<Bystander>(fd), "server"});
  for (const auto& p : bystanders) ASSERT_TRUE(p.b->Works());
  release();
  (*conn)->Close();
  conn->reset();
  ASSERT_EQ(serverDone.get_future().wait_for(60s), std::future_status::ready);
  for (const auto& p : bystanders) {
    EXPECT_TRUE(p.b->Works()) << "the " << p.side << "'s Close reached the socket on its old number";
  }
}

// A server that closes the connection before answering the opening request: the dial fails as
// a network failure, and names no HTTP status it never got.
TEST(WebSocketDial, AServerThatHangsUpBeforeAnsweringIsNoRefusal) {
  HttpServerOptions o;
  o.host = "127.0.0.1";
  auto s = HttpServer::Listen(o, [](const HttpRequest&, ResponseWriter& w) {
    auto taken = w.Takeover();
    ASSERT_TRUE(taken) << taken.error().text();
  });
  ASSERT_TRUE(s) << s.error().text();
  (*s)->Start();
  WebSocketHandshakeAnswer answer;
  auto conn = DialWebSocket(CancelToken(), fmt::format("ws://127.0.0.1:{}/ws", (*s)->port()), {}, &answer);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().text().starts_with("websocket: handshake: ")) << conn.error().text();
  EXPECT_TRUE(conn.error().IsNetworkError()) << conn.error().text();
  EXPECT_EQ(answer.status, 0);

  // A real refusal still names its status.
  auto refusing = HttpServer::Listen(o, [](const HttpRequest&, ResponseWriter& w) {
    (void)w.Send(HttpResponse::Text(404, "no\n"));
  });
  ASSERT_TRUE(refusing) << refusing.error().text();
  (*refusing)->Start();
  conn = DialWebSocket(CancelToken(), fmt::format("ws://127.0.0.1:{}/ws", (*refusing)->port()), {}, &answer);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "websocket: bad handshake (HTTP 404 Not Found)");
  EXPECT_EQ(answer.status, 404);
}

}  // namespace
}  // namespace quarnel::net
