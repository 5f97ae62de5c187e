#include "base/cancel_watcher.h"

#include <condition_variable>
#include <mutex>

namespace quarnel {

CancelWatcher::CancelWatcher(const CancelToken& ctx, std::function<void()> action) {
  if (ctx.deadline()) {
    thread_ = std::jthread([ctx, action = std::move(action), fired = fired_](std::stop_token self) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::stop_callback wake(ctx.stop_token(), [&] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait_until(lock, self, *ctx.deadline(), [&] { return ctx.Stopped(); });
      if (self.stop_requested() || !ctx.Done()) return;
      fired->store(true);
      action();
    });
    return;
  }
  if (!ctx.stop_token().stop_possible()) return;
  // The callback runs on the thread that stops the token (or here, when it is already
  // stopped); the destructor waits for a run in progress.
  onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.stop_token(), std::function<void()>([action = std::move(action), fired = fired_] {
        fired->store(true);
        action();
      }));
}

CancelWatcher::~CancelWatcher() {
  onStop_.reset();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace quarnel
