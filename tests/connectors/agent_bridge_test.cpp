// The agent endpoint seen from a local client over a raw loopback socket: a request body
// above the gate's limit is never read, whether it declares its length or comes in chunks.
#include "connectors/agent_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;

class NoHost final : public canvasAgentHost {};

// A blocking loopback connection; closed on destruction.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends everything; false once the peer has gone (no SIGPIPE).
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The status code of the response, read until its head is complete, the connection ends
  // or the guard deadline passes; 0 without a status line.
  int ReadStatus(std::chrono::seconds guard = 60s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
  }

 private:
  int fd_ = -1;
};

class AgentBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = newCanvasAgentBridge(&host_, dir_.path());
    ASSERT_TRUE(made.has_value()) << made.error().text();
    bridge_ = std::move(*made);
  }

  std::string Head(std::string_view extra) const {
    return fmt::format("POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n{}\r\n",
                       bridge_->endpoint().port, extra);
  }

  TempDir dir_;
  NoHost host_;
  std::unique_ptr<canvasAgentBridge> bridge_;
};

TEST_F(AgentBridgeTest, BodyWithinTheGateIsReadAndAnswered) {
  RawClient c(bridge_->endpoint().port);
  ASSERT_TRUE(c.ok());
  const std::string body(kAgentEndpointMaxBodyBytes, 'a');
  ASSERT_TRUE(c.SendAll(Head(fmt::format("Content-Length: {}\r\n", body.size())) + body));
  EXPECT_EQ(c.ReadStatus(), 404);  // the routes come with the connector framework
}

TEST_F(AgentBridgeTest, DeclaredBodyAboveTheGateIsRefusedBeforeItIsSent) {
  RawClient c(bridge_->endpoint().port);
  ASSERT_TRUE(c.ok());
  // Only the head goes out: the answer must come without waiting for the body.
  ASSERT_TRUE(c.SendAll(Head(fmt::format("Content-Length: {}\r\n", kAgentEndpointMaxBodyBytes + 1))));
  EXPECT_EQ(c.ReadStatus(), 413);
}

TEST_F(AgentBridgeTest, ChunkedBodyIsNotReadPastTheGate) {
  RawClient c(bridge_->endpoint().port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.SendAll(Head("Transfer-Encoding: chunked\r\n")));
  // A writer offers 48 MiB in 64 KiB chunks while the test reads the answer.
  constexpr size_t kOffered = 48u << 20;
  constexpr size_t kChunk = 64u << 10;
  std::atomic<size_t> sent{0};
  std::atomic<bool> refused{false};
  std::thread writer([&] {
    const std::string chunk = fmt::format("{:x}\r\n", kChunk) + std::string(kChunk, 'c') + "\r\n";
    while (sent.load() < kOffered) {
      if (!c.SendAll(chunk)) {
        refused = true;
        return;
      }
      sent += kChunk;
    }
    if (!c.SendAll("0\r\n\r\n")) refused = true;
  });
  const int status = c.ReadStatus();
  writer.join();
  EXPECT_EQ(status, 413);
  // The server stopped reading: the rest of the offered body could not be delivered.
  EXPECT_TRUE(refused.load());
  EXPECT_LT(sent.load(), kOffered);
}

}  // namespace
}  // namespace quarnel::connectors
