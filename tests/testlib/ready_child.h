// A helper program the tests start with a pipe on its standard input: it prints one ready line
// ("READY <port> ...") once it listens, and ends when its standard input closes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/spawn.h"

namespace quarnel::testing {

// Reads the first line the child prints, waiting up to 60 s; "" when it came, else the reason
// ("<what> did not report its port", "<what> ended before it was ready").
inline std::string readReadyLine(proc::Child& child, std::string& line, const std::string& what = "the server") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return what + " did not report its port";
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return what + " ended before it was ready";
    line.append(buf, static_cast<size_t>(n));
  }
  return "";
}

// Stops a child that waits for its standard input to close: its group is killed when it has
// not ended 30 s after.
inline void stopChild(std::unique_ptr<proc::Child>& child) {
  if (!child) return;
  child->CloseStdin();
  if (auto st = child->WaitFor(std::chrono::seconds(30)); !st || !*st) {
    ::kill(-child->pid(), SIGKILL);
    (void)child->Wait();
  }
  child.reset();
}

}  // namespace quarnel::testing
