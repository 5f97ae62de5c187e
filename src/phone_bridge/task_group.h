// The service's background tasks (link polls, message loops, boost expiry, revokes): each
// runs on a thread of its own with a stop token; Close stops them all and joins them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quarnel::phone_bridge {

class phoneBridgeTaskGroup {
 public:
  ~phoneBridgeTaskGroup() { StopAndJoin(); }

  // Starts fn on a thread of its own; false (fn not run) once the group was stopped.
  // Finished threads are joined on the way.
  bool Spawn(std::function<void(std::stop_token)> fn) {
    std::list<Entry> finished;
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), entries_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    entries_.push_back(Entry{std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                               fn(stop);
                               done->store(true);
                             }),
                             done});
    return true;
  }

  // Asks every task to stop and joins them all; later Spawns run nothing.
  void StopAndJoin() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      all.swap(entries_);
    }
    for (auto& e : all) e.thread.request_stop();
    all.clear();  // joins
  }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> entries_;
  bool stopped_ = false;
};

}  // namespace quarnel::phone_bridge
