// A small cache of lookups on the machine (where an executable is, whether a runtime is
// healthy), so that hot paths read the last answer instead of probing the file system each
// time. Every key keeps its answer for a refresh period; probes always run without the
// cache's lock held, so a slow probe never blocks readers of other keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace quarnel::runtimes {

template <class V>
class LookupCache {
 public:
  // An answer as cached, and whether it is still within the refresh period.
  struct Peeked {
    V value;
    bool fresh = false;
  };

  // `clock` nullptr: the system clock. At most `capacity` keys are kept; the one probed
  // longest ago goes first.
  explicit LookupCache(std::chrono::milliseconds period, Clock* clock = nullptr, size_t capacity = 256)
      : period_(period), clock_(clock != nullptr ? clock : &SystemClock()), capacity_(capacity) {}
  LookupCache(const LookupCache&) = delete;
  LookupCache& operator=(const LookupCache&) = delete;

  // The fresh cached answer; otherwise probes now and keeps the answer.
  V Get(const std::string& key, const std::function<V()>& probe) {
    if (auto peeked = Peek(key); peeked && peeked->fresh) return std::move(peeked->value);
    return Refresh(key, probe);
  }

  // The cached answer, fresh or stale; nothing when the key was never probed (or was
  // forgotten). Never probes, so it may be called under any lock.
  std::optional<Peeked> Peek(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const bool fresh = clock_->Now() - it->second.probedAt < period_ && it->second.generation == generation_;
    return Peeked{it->second.value, fresh};
  }

  // Probes now and keeps the answer, unless Invalidate ran while the probe did (that answer
  // may describe the machine before the change, so it is returned but not kept).
  V Refresh(const std::string& key, const std::function<V()>& probe) {
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      generation = generation_;
    }
    V value = probe();
    const SystemTime now = clock_->Now();
    std::lock_guard lock(mu_);
    if (generation != generation_) return value;
    entries_.insert_or_assign(key, Entry{value, now, generation});
    while (entries_.size() > capacity_) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.probedAt < oldest->second.probedAt) oldest = it;
      }
      entries_.erase(oldest);
    }
    return value;
  }

  // Forgets every answer: something changed on the machine (an install, a new PATH).
  void Invalidate() {
    std::lock_guard lock(mu_);
    entries_.clear();
    ++generation_;
  }

  std::chrono::milliseconds period() const { return period_; }

 private:
  struct Entry {
    V value;
    SystemTime probedAt{};
    uint64_t generation = 0;
  };

  const std::chrono::milliseconds period_;
  Clock* const clock_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  uint64_t generation_ = 0;               // guarded by mu_; counts Invalidate calls
};

// Executable lookups: the resolved path, or the lookup's failure.
using ToolLookupCache = LookupCache<Result<std::string>>;

}  // namespace quarnel::runtimes
