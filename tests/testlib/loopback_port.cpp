#include "testlib/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>

#include "base/net/http_server.h"

namespace quarnel::testing {

int FreeLoopbackPort() {
  // Below the kernel's ephemeral range (32768 and up by default): a port the kernel hands out
  // for port 0 is also what it gives outgoing connections as their local port, so under a
  // busy parallel test run such a port can be taken again before the test binds it.
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(21000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(rng);
    if (net::TcpListener::Listen("127.0.0.1", port)) return port;
  }
  auto l = net::TcpListener::Listen("127.0.0.1", 0);
  if (!l) std::abort();
  return l->port();
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) std::abort();
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    addr.sin_port = htons(static_cast<uint16_t>(FreeLoopbackPort()));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) port_ = ntohs(addr.sin_port);
  }
  if (port_ == 0 || ::listen(fd_, 64) != 0) std::abort();
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.push_back(c);
      accepted_.fetch_add(1);
    }
  });
}

SilentListener::~SilentListener() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  for (int c : conns_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quarnel::testing
