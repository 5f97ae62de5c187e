#include "base/cancel_watcher.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quarnel {

// The one thread that ends every watched call whose deadline passes: a queue of the live
// watchers ordered by deadline, the thread asleep until the first is due or a new first
// comes.
class CancelWatcher::Watchdog {
 public:
  static Watchdog& Shared() {
    // Never destroyed: watchers may still end while the program's statics are destroyed.
    static Watchdog* const shared = new Watchdog();
    return *shared;
  }

  TimerKey Arm(CancelWatcher* w, CancelToken::Clock::time_point due) {
    std::lock_guard lock(mu_);
    const TimerKey key{due, next_++};
    const auto at = queue_.emplace(key, w).first;
    if (at == queue_.begin()) wake_.notify_one();
    return key;
  }

  // Takes the watcher out of the queue; if its action is running now, waits for the end.
  void Disarm(CancelWatcher* w, const TimerKey& key) {
    std::unique_lock lock(mu_);
    if (queue_.erase(key) == 1) return;
    done_.wait(lock, [&] { return running_ != w; });
  }

 private:
  Watchdog() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto first = queue_.begin();
      if (CancelToken::Clock::now() < first->first.first) {
        wake_.wait_until(lock, first->first.first);
        continue;
      }
      CancelWatcher* w = first->second;
      queue_.erase(first);
      running_ = w;
      lock.unlock();
      w->fire();
      lock.lock();
      running_ = nullptr;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;              // a new first deadline
  std::condition_variable done_;              // an action has ended
  std::map<TimerKey, CancelWatcher*> queue_;  // guarded by mu_: armed watchers not yet due
  CancelWatcher* running_ = nullptr;          // guarded by mu_: whose action runs now
  uint64_t next_ = 0;                         // guarded by mu_
};

CancelWatcher::CancelWatcher(const CancelToken& ctx, std::function<void()> action) : action_(std::move(action)) {
  if (ctx.deadline()) timer_ = Watchdog::Shared().Arm(this, *ctx.deadline());
  if (!ctx.stop_token().stop_possible()) return;
  // The callback runs on the thread that stops the token (or here, when it is already
  // stopped); its destructor waits for a run in progress on another thread.
  onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(ctx.stop_token(),
                                                                       std::function<void()>([this] { fire(); }));
}

CancelWatcher::~CancelWatcher() {
  onStop_.reset();
  if (timer_) Watchdog::Shared().Disarm(this, *timer_);
}

void CancelWatcher::fire() {
  if (!fired_.exchange(true)) action_();
}

}  // namespace quarnel
