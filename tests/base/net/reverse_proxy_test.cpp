// The streaming reverse proxy between the streaming server and the pooled backend transport,
// against a real python3 backend on loopback: events pass one by one, an upgraded connection
// pumps bytes both ways, a large upload streams through, hop-by-hop fields stay on their
// hop, kept-alive backend connections are reused, and a dead backend gives the error step.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/net/backend_transport.h"
#include "base/net/stream_server.h"
#include "base/strings.h"
#include "testlib/scripted_backend.h"
#include "testlib/test_support.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;

// A raw client connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `text` has arrived (bounded); what arrived.
  std::string readUntil(std::string_view text, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

class ReverseProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(std::string(access("/usr/bin/python3", X_OK) == 0 ? "" : "missing: python3"));
    backend_ = std::make_unique<testing::ScriptedBackend>();
    ASSERT_NE(backend_->port(), 0);
    options_.transport = &transport_;
    options_.address = "127.0.0.1:" + std::to_string(backend_->port());
    options_.error_handler = [this](ProxyResponseWriter& w, const ProxyRequest&, const Error& err) {
      {
        std::lock_guard lock(mu_);
        errors_.push_back(err.text());
      }
      WriteTextError(w, 502, "Web backend unavailable");
    };
    auto l = ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port_ = BoundPort(l->get());
    std::vector<UniqueFD> ls;
    ls.push_back(std::move(*l));
    StreamServerOptions so;
    so.on_conn_state = [this](const StreamConnInfo&, StreamConnState s) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
    };
    auto server = StreamServer::Serve(std::move(ls), so, [this](const ProxyRequest& r, ProxyResponseWriter& w) {
      ServeReverseProxy(options_, r, w);
    });
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<testing::ScriptedBackend> backend_;
  BackendTransport transport_;
  ReverseProxyOptions options_;
  std::unique_ptr<StreamServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<StreamConnState> states_;
};

TEST_F(ReverseProxyTest, EventsArriveOneByOne) {
  Client c(port_);
  ASSERT_TRUE(c.ok());
  c.send("GET /sse HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first event arrives while the backend still holds the second.
  std::string first = c.readUntil("data: one");
  ASSERT_NE(first.find("data: one"), std::string::npos) << first;
  EXPECT_EQ(first.find("data: two"), std::string::npos);
  Client r(port_);
  r.send("GET /release HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(r.readUntil("released").find("released"), std::string::npos);
  std::string all = c.readUntil("0\r\n\r\n");
  EXPECT_NE(all.find("data: two"), std::string::npos) << all;
}

TEST_F(ReverseProxyTest, UpgradedConnectionPumpsBothWays) {
  Client c(port_);
  ASSERT_TRUE(c.ok());
  c.send("GET /upgrade HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  std::string head = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(HasPrefix(head, "HTTP/1.1 101 ")) << head;
  EXPECT_NE(ToLower(head).find("upgrade: echo"), std::string::npos) << head;
  c.send("ping-1");
  EXPECT_NE(c.readUntil("ping-1").find("ping-1"), std::string::npos);
  c.send("ping-2");
  EXPECT_NE(c.readUntil("ping-2").find("ping-2"), std::string::npos);
  std::lock_guard lock(mu_);
  EXPECT_NE(std::find(states_.begin(), states_.end(), StreamConnState::kTakenOver), states_.end());
}

TEST_F(ReverseProxyTest, UploadStreamsThrough) {
  // 64 MiB, chunked on the way in, so that nothing along the way knows its length.
  const size_t total = 64u << 20;
  std::string block(1 << 20, 'q');
  Client c(port_);
  ASSERT_TRUE(c.ok());
  std::thread sender([&] {
    c.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (size_t sent = 0; sent < total; sent += block.size()) {
      c.send(fmt::format("{:x}\r\n", block.size()));
      c.send(block);
      c.send("\r\n");
    }
    c.send("0\r\n\r\n");
  });
  std::string answer = c.readUntil("}", 120s);
  sender.join();
  std::string hash = SHA256Hex(std::string(total, 'q'));
  EXPECT_NE(answer.find("\"length\": " + std::to_string(total)), std::string::npos) << answer;
  EXPECT_NE(answer.find(hash), std::string::npos) << answer;
}

TEST_F(ReverseProxyTest, HopByHopFieldsStayOnTheirHopAndConnectionsAreReused) {
  for (int i = 0; i < 3; ++i) {
    Client c(port_);
    c.send("GET /echo HTTP/1.1\r\nHost: origin\r\nConnection: X-Mine, close\r\nX-Mine: 1\r\nTE: trailers\r\n\r\n");
    std::string got = c.readUntil("bodyLength");
    EXPECT_EQ(got.find("X-Mine"), std::string::npos) << got;
    EXPECT_EQ(got.find("\"TE\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"Host\", \"origin\""), std::string::npos) << got;
  }
  Client c(port_);
  c.send("GET /hop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string hop = c.readUntil("ok");
  EXPECT_EQ(hop.find("X-Private"), std::string::npos) << hop;
  EXPECT_EQ(hop.find("timeout=5"), std::string::npos) << hop;
  EXPECT_EQ(transport_.IdleCount(), 1u);
  transport_.CloseIdleConnections();
  EXPECT_EQ(transport_.IdleCount(), 0u);
}

// A transport closed while its reaper is closing expired connections ends at once: the stop
// that comes while the reaper has let go of its lock is not lost (it waited forever).
TEST_F(ReverseProxyTest, TransportClosesWhileItsReaperDropsExpiredConnections) {
  const std::string address = "127.0.0.1:" + std::to_string(backend_->port());
  for (int round = 0; round < 200; ++round) {
    BackendTransportOptions o;
    o.idle_timeout = std::chrono::milliseconds(1);
    auto transport = std::make_shared<BackendTransport>(o);
    std::vector<std::thread> calls;
    for (int i = 0; i < 4; ++i) {
      calls.emplace_back([&] {
        OutRequest req;
        req.method = "GET";
        req.address = address;
        req.target = "/";
        req.host = address;
        auto r = transport->RoundTrip(req);
        ASSERT_TRUE(r) << r.error().text();
        char buf[4096];
        while (true) {
          auto n = r->body->Read(buf, sizeof buf);
          ASSERT_TRUE(n) << n.error().text();
          if (*n == 0) break;
        }
        r->body->Close();
      });
    }
    for (auto& c : calls) c.join();
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    std::thread([transport = std::move(transport), closed]() mutable {
      transport.reset();
      closed->set_value();
    }).detach();
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": the transport did not close";
      std::abort();  // its thread cannot be joined
    }
  }
}

// Answers waited for at once, many connections each asking in turn, each reach their own
// request: the pool's watcher, which waits for them all, never hands one to another.
TEST_F(ReverseProxyTest, AnswersWaitedForAtOnceEachReachTheirOwnRequest) {
  constexpr int kClients = 24, kRounds = 20;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [this, i] {
      Client c(port_);
      std::string got;
      for (int round = 0; round < kRounds; ++round) {
        c.send(fmt::format("GET /echo?who={}-{} HTTP/1.1\r\nHost: x\r\n\r\n", i, round));
        got = c.readUntil(fmt::format("who={}-{}\"", i, round));
      }
      return got;
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    const std::string got = results[i].get();
    size_t answers = 0;
    for (size_t p = got.find("who="); p != std::string::npos; p = got.find("who=", p + 1)) {
      ++answers;
      EXPECT_EQ(got.substr(p, got.find('-', p) - p), fmt::format("who={}", i)) << got.substr(p, 40);
    }
    EXPECT_EQ(answers, static_cast<size_t>(kRounds)) << "client " << i;
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// A backend that takes the request and never answers: the wait for its answer ends with the
// header timeout, and with the request's cancel while it waits.
TEST(BackendTransportTest, AWaitForAnAnswerEndsByItsTimeoutAndByItsCancel) {
  auto request = [](const std::string& address, CancelToken cancel) {
    OutRequest req;
    req.method = "GET";
    req.address = address;
    req.target = "/";
    req.host = address;
    req.cancel = std::move(cancel);
    return req;
  };
  // The request waits in the listener's queue; nobody reads it.
  {
    auto listener = ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    BackendTransportOptions o;
    o.response_header_timeout = std::chrono::milliseconds(300);
    BackendTransport transport(o);
    OutRequest req = request("127.0.0.1:" + std::to_string(BoundPort(listener->get())), CancelToken());
    auto r = transport.RoundTrip(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timeout awaiting response headers");
  }
  // Read whole by the backend, which then keeps still: the cancel ends the wait.
  {
    auto listener = ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    BackendTransport transport;
    std::stop_source stop;
    auto call = std::async(std::launch::async, [&] {
      OutRequest req = request("127.0.0.1:" + std::to_string(BoundPort(listener->get())), CancelToken(stop.get_token()));
      return transport.RoundTrip(req);
    });
    UniqueFD taken(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken.ok());
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      const ssize_t n = ::recv(taken.get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      head.append(buf, static_cast<size_t>(n));
    }
    stop.request_stop();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kContextCanceled);
  }
}

TEST_F(ReverseProxyTest, DeadBackendGoesToTheErrorStep) {
  backend_.reset();
  Client c(port_);
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.readUntil("unavailable\n");
  EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 502 ")) << got;
  std::lock_guard lock(mu_);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("connection refused"), std::string::npos) << errors_[0];
}

TEST_F(ReverseProxyTest, OversizedHeadIsRefused) {
  Client c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(HasPrefix(c.readUntil("\r\n\r\n"), "HTTP/1.1 431 "));
}

}  // namespace
// Ports for children to bind come from outside the kernel's ephemeral range (which outgoing
// connections draw from), are free when handed out and are not handed out twice in a row.
TEST(PickChildPortTest, FreePortsOutsideTheEphemeralRangeNeverRepeated) {
  int lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    ASSERT_EQ(std::fscanf(f, "%d %d", &lo, &hi), 2);
    std::fclose(f);
  }
  std::set<int> seen;
  for (int i = 0; i < 50; ++i) {
    auto port = PickChildPort();
    ASSERT_TRUE(port) << port.error().text();
    EXPECT_TRUE(*port < lo || *port > hi) << *port;
    EXPECT_TRUE(seen.insert(*port).second) << *port;
    EXPECT_TRUE(ListenTCP("127.0.0.1", *port)) << *port;
  }
}

}  // namespace quarnel::net
