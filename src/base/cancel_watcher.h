// Runs an action once when a token ends (stopped or past its deadline) while the watcher is
// alive: the way a call blocked inside a library (a query, a network read) is ended from
// outside. A stop runs the action through a stop callback on the stopping thread; a passed
// deadline runs it on the process's one watchdog thread, which sleeps until the earliest
// deadline of all live watchers (no thread per watcher). Actions are short (an interrupt, a
// socket shutdown): one slow action delays the others' deadlines. Once the watcher is
// destroyed the action never runs again and is not running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/cancel.h"

namespace quarnel {

class CancelWatcher {
 public:
  CancelWatcher(const CancelToken& ctx, std::function<void()> action);
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // True once the action has run.
  bool fired() const { return fired_.load(); }

 private:
  class Watchdog;
  // The watcher's place in the watchdog's queue: its deadline, then a number that keeps
  // equal deadlines apart.
  using TimerKey = std::pair<CancelToken::Clock::time_point, uint64_t>;

  // Runs the action unless it has run already (a stop and the deadline may both come).
  void fire();

  const std::function<void()> action_;
  std::atomic<bool> fired_{false};
  std::optional<TimerKey> timer_;  // set once in the constructor; queued while not yet due
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace quarnel
