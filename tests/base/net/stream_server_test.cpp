// The streaming server's workers over real loopback connections: kept-alive connections that
// wait for their next request hold no thread, pipelined requests are answered in order,
// connections that keep silent past their wait are closed (and not before), handlers that
// block do not hold up other connections, and closing the server reports every connection.
#include "base/net/stream_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/reverse_proxy.h"
#include "testlib/raw_client.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// A server answering "<path> done" (after `gate` lets /hold requests through); it records the
// connection states it reports.
struct Fixture {
  explicit Fixture(StreamServerOptions so = {}) {
    auto l = ListenTCP("127.0.0.1", 0);
    port = BoundPort(l->get());
    std::vector<UniqueFD> ls;
    ls.push_back(std::move(*l));
    so.on_conn_state = [this](const StreamConnInfo&, StreamConnState s) {
      std::lock_guard lock(mu);
      if (s == StreamConnState::kNew) ++opened;
      if (s == StreamConnState::kClosed) ++closed;
    };
    server = StreamServer::Serve(std::move(ls), so, [this](const ProxyRequest& r, ProxyResponseWriter& w) {
      if (r.target == "/hold") {
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
      const std::string body = r.target + " done";
      w.header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
    }).value();
  }
  // Waits (bounded) until `n` handlers hold.
  bool waitHolding(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return holding >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0;   // guarded by mu
  int closed = 0;   // guarded by mu
  int holding = 0;  // guarded by mu
  bool released = false;  // guarded by mu
  std::unique_ptr<StreamServer> server;
};

TEST(StreamServerTest, KeptAliveConnectionsHoldNoThreadAndAllAreReportedClosed) {
  Fixture f;
  const size_t before = threadCount();
  constexpr int kConns = 64;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConns; ++i) {
    auto c = std::make_unique<RawClient>(f.port);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c->ReadUntil("/a done", 60s)) << i << ": " << c->received();
    clients.push_back(std::move(c));
  }
  // Each still open and waiting for its next request; a thread each would be 64 more.
  EXPECT_LT(threadCount(), before + 16);
  EXPECT_EQ(f.server->OpenConnections(), static_cast<size_t>(kConns));
  // Two requests in one send are answered in order on the same connection.
  ASSERT_TRUE(clients[0]->Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(clients[0]->ReadUntil("/c done", 60s)) << clients[0]->received();
  const std::string got = clients[0]->received();
  EXPECT_LT(got.find("/a done"), got.find("/b done"));
  EXPECT_LT(got.find("/b done"), got.find("/c done"));
  f.server.reset();
  for (auto& c : clients) EXPECT_TRUE(c->WaitEOF(60s));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.opened, kConns);
  EXPECT_EQ(f.closed, kConns);
}

TEST(StreamServerTest, SilentConnectionsAreClosedOnceTheirWaitRanOut) {
  StreamServerOptions so;
  so.read_head_timeout = 300ms;
  so.idle_timeout = 600ms;
  Fixture f(so);
  struct {
    const char* what;
    bool request;  // one answered request first, then silence
    std::chrono::milliseconds wait;
  } cases[] = {{"never a request", false, 300ms}, {"idle after an answer", true, 600ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the connection's wait can begin: the close comes no sooner than this plus the wait.
    const auto t0 = std::chrono::steady_clock::now();
    RawClient client(f.port);
    ASSERT_TRUE(client.connected());
    if (c.request) {
      ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(client.ReadUntil("/a done", 60s));
    }
    EXPECT_TRUE(client.WaitEOF(60s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, c.wait);
  }
}

TEST(StreamServerTest, BlockedHandlersDoNotHoldUpOtherConnections) {
  Fixture f;
  constexpr int kHeld = 8;
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawClient>(f.port));
    ASSERT_TRUE(held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(f.waitHolding(kHeld));
  // Every handler so far blocks, and a new connection is still answered.
  RawClient other(f.port);
  ASSERT_TRUE(other.Send("GET /free HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(other.ReadUntil("/free done", 60s)) << other.received();
  f.release();
  for (auto& c : held) EXPECT_TRUE(c->ReadUntil("/hold done", 60s)) << c->received();
}

}  // namespace
}  // namespace quarnel::net
