// Placeholder hosts under the reserved ".invalid" domain: never looked up, never connected to.
// The look-ups are counted by a name server of the test's own on a loopback address, which
// this test process alone sees as its resolver (a mount namespace of its own with its own
// resolv.conf over the system's); no real DNS is asked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/net/websocket_client.h"
#include "base/cancel.h"
#include "testlib/test_support.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;

TEST(PlaceholderHosts, TheReservedDomainAndNothingElse) {
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"api.quarnel.invalid", true}, {"INVALID", true},           {"mcp.Quarnel.Invalid.", true},
      {"invalid", true},             {"invalid.example", false},  {"notinvalid", false},
      {"example.invalidx", false},   {"127.0.0.1", false},        {"", false},
  };
  for (const auto& [host, placeholder] : hosts) EXPECT_EQ(IsPlaceholderHost(host), placeholder) << host;
  auto st = CheckConfiguredURL("https://api.quarnel.invalid/v1/x", "云服务");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kNotConfiguredCode);
  EXPECT_EQ(st.error().text(), "云服务 未配置：api.quarnel.invalid 是占位地址");
  EXPECT_TRUE(CheckConfiguredURL("https://api.example.com/v1", "云服务"));
}

// A name server on port 53 of a loopback address of this process's own (made from its id, so
// that tests running at once never share one) that counts the queries and answers each with
// "no such name", so that a look-up it gets ends at once.
class CountingNameServer {
 public:
  CountingNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address().c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        ++queries_;
        buf[2] = static_cast<char>(buf[2] | 0x80);                // a response
        buf[3] = static_cast<char>((buf[3] & 0xF0) | 0x03);      // NXDOMAIN
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~CountingNameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // 127.100.0.0 and up: outside 127.0.0.0/24, which other tests' servers use.
  static std::string address() {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return fmt::format("127.{}.{}.{}", 100 + ((pid >> 16) & 63), (pid >> 8) & 255, pid & 255);
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(PlaceholderHosts, NeverLookedUpAndAnsweredAtOnceAsNotConfigured) {
  if (::geteuid() != 0) {
    if (testing::UnderCI()) FAIL() << "this test needs root under CI (a mount namespace of its own)";
    GTEST_SKIP() << "needs root for a resolver of its own";
  }
  // This process alone (each test runs in a process of its own) gets the test's resolver.
  testing::TempDir dir;
  const std::string conf = dir.Sub("resolv.conf");
  testing::WriteFileOrDie(conf, "nameserver " + CountingNameServer::address() + "\noptions attempts:1 timeout:5\n");
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  CountingNameServer dns;
  ASSERT_TRUE(dns.ok());

  const std::vector<std::string> placeholders = {"https://api.quarnel.invalid/v1/me", "https://mcp.quarnel.invalid/x",
                                                 "http://ai-api.quarnel.invalid/v1/models", "https://x.INVALID./"};
  for (const auto& url : placeholders) {
    SCOPED_TRACE(url);
    ClientRequest req;
    req.url = url;
    auto resp = DoRequest(req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code(), kNotConfiguredCode);
    EXPECT_TRUE(resp.error().HasCode(kNotConfiguredCode));
    ConnectProbe p;
    p.url = url;
    auto probed = ProbeConnection(p);
    ASSERT_FALSE(probed);
    EXPECT_TRUE(probed.error().HasCode(kNotConfiguredCode));
  }
  auto ws = DialWebSocket(CancelToken(), "wss://mcp.quarnel.invalid/ws", WebSocketDialOptions{});
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().HasCode(kNotConfiguredCode));

  EXPECT_EQ(dns.queries(), 0);

  // The control: any other name is asked of the resolver, which the server sees.
  ClientRequest control;
  control.url = "http://control-name.example.test/";
  control.no_proxy = true;
  auto resp = DoRequest(control);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(resp.error().HasCode(kNotConfiguredCode));
  EXPECT_GE(dns.queries(), 1) << "the control name reached the test's resolver";
  const int afterControl = dns.queries();
  for (const auto& url : placeholders) {
    ClientRequest req;
    req.url = url;
    EXPECT_FALSE(DoRequest(req));
  }
  EXPECT_EQ(dns.queries(), afterControl) << "no placeholder was looked up";
}

}  // namespace
}  // namespace quarnel::net
