// A shared mutex that counts the ends of its exclusive sections, so that a reader can tell
// cheaply whether the state it guards may have changed since it last looked.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace quarnel {

// Used like std::shared_mutex (unique_lock, lock_guard, shared_lock). Every release of the
// exclusive lock advances the generation before the lock is let go, so a reader holding the
// shared lock sees the generation of the state it reads. An exclusive section that changed
// nothing still advances it: a reader then only rebuilds what it need not have; a change is
// never missed.
class GenerationSharedMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() {
    generation_.fetch_add(1, std::memory_order_release);
    mu_.unlock();
  }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  // The number of exclusive sections ended so far.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mu_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace quarnel
