/*
 * A bare TCP client on loopback for tests that need control over the bytes on the wire. Sending is
 * separate from reading: incoming data gathers in received_ through ReadSome, the one place that
 * reads the socket, until Take empties it. Timed calls fix one deadline at their start, so many
 * small reads cannot stretch the wait.
 */
#include "testlib/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quarnel::testing {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int MillisecondsLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}

}  // namespace

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Repeats after partial sends. MSG_NOSIGNAL turns a closed peer into a false result where SIGPIPE
// would end the test process.
bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t RawClient::StreamUntilAnswered(size_t total, std::chrono::milliseconds wait) {
  static const std::string kFiller(64 * 1024, 'x');
  const auto deadline = SteadyClock::now() + wait;
  size_t sent = 0;
  while (sent < total) {
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    const int left = MillisecondsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) break;
    // Checked before writing, so that sending stops once an answer arrives; the answer stays in
    // the socket for ReadUntil or WaitEOF.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;  // answered, or gone
    const size_t n = std::min(kFiller.size(), total - sent);
    // POLLOUT promises some room, not 64 KiB, so MSG_DONTWAIT keeps a large send from blocking
    // past the deadline.
    ssize_t w = ::send(fd_, kFiller.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  return sent;
}

// Searches all that was received since the last Take, so a marker split between two reads is found
// and one already there needs no read.
bool RawClient::ReadUntil(std::string_view marker, std::chrono::milliseconds wait) {
  const auto deadline = SteadyClock::now() + wait;
  while (received_.find(marker) == std::string::npos) {
    if (!ReadSome(deadline)) return false;
  }
  return true;
}

bool RawClient::WaitEOF(std::chrono::milliseconds wait) {
  const auto deadline = SteadyClock::now() + wait;
  while (ReadSome(deadline)) {
  }
  return eof_;
}

std::string RawClient::Take() { return std::exchange(received_, {}); }

bool RawClient::ReadSome(SteadyClock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  const int left = MillisecondsLeft(deadline);
  if (left == 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, left) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // An error such as a reset counts as the end too, so WaitEOF returns true for it; a timeout
  // leaves eof_ false.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace quarnel::testing
