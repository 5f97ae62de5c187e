// A command launched under the command supervisor as the program launches one (a session
// of its own, the supervisor's descriptors), with both output streams collected; and a
// bounded wait for a process group to end. For tests that link the command runtime.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/spawn.h"
#include "commands/sandbox.h"

namespace quarnel::testing {

using namespace std::chrono_literals;

// A command launched under its supervisor, with both output streams collected.
class SupervisedCommand {
 public:
  SupervisedCommand(commands::Command cmd, const std::string& supervisorDir, const std::string& input = "") : cmd_(std::move(cmd)) {
    auto sup = commands::prepareCommandRuntimeSupervisor(&cmd_, supervisorDir);
    if (!sup) {
      error_ = sup.error().text();
      return;
    }
    sup_ = std::move(*sup);
    proc::SpawnOptions o;
    o.path = cmd_.path;
    o.argv = cmd_.args;
    o.env = cmd_.env;
    o.cwd = cmd_.dir;
    o.stdin_mode = input.empty() ? proc::Stdio::kNull : proc::Stdio::kPipe;
    o.extra_fds = cmd_.extra_fds;
    auto child = proc::Spawn(o);
    if (!child) {
      (void)sup_->Close();
      error_ = child.error().text();
      return;
    }
    child_ = std::move(*child);
    cmd_.pid = child_.pid();
    sup_->Started();
    if (!input.empty()) {
      int in = child_.ReleaseStdin();
      (void)!::write(in, input.data(), input.size());
      ::close(in);
    }
    outThread_ = std::thread(drain, child_.ReleaseStdout(), &out_, &drained_);
    errThread_ = std::thread(drain, child_.ReleaseStderr(), &err_, &drained_);
  }
  ~SupervisedCommand() {
    if (cmd_.pid > 0) (void)commands::TerminateProcessTree(cmd_.pid, true);
    if (sup_) (void)sup_->Close();
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    if (cmd_.pid > 0 && !child_.waited()) (void)child_.Wait();
  }

  const std::string& error() const { return error_; }
  int pid() const { return cmd_.pid; }
  commands::commandRuntimeSupervisor& supervisor() { return *sup_; }

  // Waits for the supervisor shell (bounded, so that a fault cannot hang the suite) and for
  // both streams to close.
  std::optional<proc::ExitStatus> finish(std::chrono::milliseconds limit = 60s) {
    auto st = child_.WaitFor(limit);
    if (!st || !*st) return std::nullopt;
    return **st;
  }
  // The collected output; only after the streams closed.
  std::string out() {
    if (outThread_.joinable()) outThread_.join();
    return out_;
  }
  std::string err() {
    if (errThread_.joinable()) errThread_.join();
    return err_;
  }
  // True once both output streams reached end of file (bounded wait).
  bool streamsClosed(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (drained_ < 2) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Reads standard output until it holds `text` or the stream closes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (out_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static void drain(int fd, std::string* into, std::atomic<int>* drained);
  inline static std::mutex mu_;

  commands::Command cmd_;
  std::unique_ptr<commands::commandRuntimeSupervisor> sup_;
  proc::Child child_;
  std::string error_;
  std::string out_;
  std::string err_;
  std::atomic<int> drained_{0};
  std::thread outThread_;
  std::thread errThread_;
};

inline void SupervisedCommand::drain(int fd, std::string* into, std::atomic<int>* drained) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ++*drained;
}

// Waits until the process group is gone (bounded).
inline bool groupGone(int pid, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (commands::ProcessTreeAlive(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}


}  // namespace quarnel::testing
