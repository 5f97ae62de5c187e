// Loopback ports for tests: a port that was free a moment ago, and a silent listener that
// takes connections and never says a word (a server that hangs before its greeting).
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quarnel::testing {

// A port that was free a moment ago, below the kernel's ephemeral range.
int FreeLoopbackPort();

// Listens on 127.0.0.1 at a free port, accepts every connection and keeps it open, silent,
// until the listener goes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::thread thread_;
};

}  // namespace quarnel::testing
