// Runs an action once when a token ends (stopped or past its deadline) while the watcher is
// alive: the way a call blocked inside a library (a query, a network read) is ended from
// outside. A token that can only be stopped is watched by a stop callback; one with a
// deadline by a thread of the watcher's own. Once the watcher is destroyed the action never
// runs again and is not running.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/cancel.h"

namespace quarnel {

class CancelWatcher {
 public:
  CancelWatcher(const CancelToken& ctx, std::function<void()> action);
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // True once the action has run.
  bool fired() const { return fired_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
  std::jthread thread_;
};

}  // namespace quarnel
