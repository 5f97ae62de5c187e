/*
 * Reads lines from a child's output and waits for the outside server by making a new connection
 * about every 100 ms until one delivers the whole greeting or 20 seconds have passed.
 */
#include "testlib/outside_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quarnel::testing {

// The end of the stream or a read error also ends the line, so "" can mean either a blank line or
// no more output.
std::string readLineFrom(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

namespace {

// One connection attempt with a one-second bound on the connect and on each read.
bool answersOutside(const std::string& addr, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1;
  // The socket does not block, so a connect under way reports EINPROGRESS. The poll below then
  // covers both the connect and the first bytes; a refused connect wakes it and makes read fail.
  if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ok = errno == EINPROGRESS;
  std::string got;
  while (ok && got.size() < 7) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) break;
    char buf[16];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got == "outside";
}

}  // namespace

bool OutsideHost::awaitReachable(int port) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (answersOutside(addr_, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace quarnel::testing
