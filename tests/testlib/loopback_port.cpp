#include "testlib/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "base/net/http_server.h"

namespace quarnel::testing {

namespace {

// Test programs run in parallel, each picking ports at random from the same range; a port one
// program checked and returned may not be bound yet when another program checks it. A port is
// therefore also claimed by creating a marker file in /tmp beside the other programs' markers; a
// marker older than ten minutes belongs to a test long gone and is taken over.
bool ClaimAcrossProcesses(int port) {
  // Always /tmp: tests point TMPDIR at their own folders and check that nothing is left there.
  const std::string dir = "/tmp/quarnel-test-ports";
  ::mkdir(dir.c_str(), 0777);
  const std::string marker = dir + "/" + std::to_string(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0) continue;
    if (std::time(nullptr) - st.st_mtime < 600) return false;
    ::unlink(marker.c_str());
  }
  return false;
}

}  // namespace

int FreeLoopbackPort() {
  // Below the kernel's ephemeral range (32768 and up by default): a port the kernel hands out
  // for port 0 is also what it gives outgoing connections as their local port, so under a
  // busy parallel test run such a port can be taken again before the test binds it.
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex mu;
  static std::set<int> handedOut;  // never the same port twice from one program
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(21000, 32000);
  for (int attempt = 0; attempt < 400; ++attempt) {
    const int port = pick(rng);
    if (handedOut.contains(port)) continue;
    if (!net::TcpListener::Listen("127.0.0.1", port)) continue;
    if (attempt < 300 && !ClaimAcrossProcesses(port)) continue;
    handedOut.insert(port);
    return port;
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
