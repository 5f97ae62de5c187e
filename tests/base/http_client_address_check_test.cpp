// The client's address check: a refused address is never connected to, a passing one is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/net/http_client.h"

namespace quarnel::net {
namespace {

// A loopback listener that only records whether a connection reached its queue.
class RecordingListener {
 public:
  RecordingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RecordingListener() { ::close(fd_); }
  int port() const { return port_; }
  // Takes every connection the kernel completed so far; their number.
  int Accepted() {
    int n = 0;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClientAddressCheckTest, RefusedAddressIsNeverConnectedTo) {
  RecordingListener listener;
  std::vector<std::string> asked;
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/doc";
  req.timeout = std::chrono::seconds(20);
  req.address_check = [&](const std::string& ip) -> Status {
    asked.push_back(ip);
    return Fail("address " + ip + " is local");
  };
  auto resp = DoRequest(req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("address 127.0.0.1 is local"), std::string::npos) << resp.error().text();
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1"}));
  // The connect of the request returned before DoRequest did: a connection would be queued.
  EXPECT_EQ(listener.Accepted(), 0);

  // The same request with the address let through reaches the listener (the control).
  req.address_check = [](const std::string&) { return Ok(); };
  req.timeout = std::chrono::milliseconds(300);
  (void)DoRequest(req);  // nobody answers: the time-out ends it
  EXPECT_EQ(listener.Accepted(), 1);
}

}  // namespace
}  // namespace quarnel::net
