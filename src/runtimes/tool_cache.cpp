/*
 * Holds the process-wide cache of tool answers. The cache keeps the address of one switchable
 * clock, so the time source underneath can be replaced while the cache lives.
 */
#include "runtimes/tool_cache.h"

#include <cstdlib>
#include <mutex>

#include "runtimes/runtime_root.h"

namespace quarnel::runtimes {
namespace {

// The clock of the tool-lookup cache, replaceable by tests.
class SwitchableClock : public Clock {
 public:
  SystemTime Now() override { return current()->Now(); }
  bool SleepFor(Duration d, std::stop_token stop) override { return current()->SleepFor(d, std::move(stop)); }
  void Set(Clock* c) {
    std::lock_guard lock(mu_);
    clock_ = c;
  }

 private:
  // The lock covers only the choice of clock; the call on it runs unlocked, so a replaced clock
  // must outlive calls already under way.
  Clock* current() {
    std::lock_guard lock(mu_);
    return clock_ != nullptr ? clock_ : &SystemClock();
  }
  std::mutex mu_;
  Clock* clock_ = nullptr;  // guarded by mu_
};

SwitchableClock& ToolClock() {
  static SwitchableClock clock;
  return clock;
}

}  // namespace

ToolLookupCache& ToolCache() {
  static ToolLookupCache cache(kToolLookupCacheTTL, &ToolClock());
  return cache;
}

std::string ToolCacheKey(std::string_view tool) {
  const char* p = std::getenv("PATH");
  // An unset PATH gives the same key as an empty one.
  return std::string(tool) + "\n" + ManagedRuntimeRoot() + "\n" + (p != nullptr ? p : "");
}

void InvalidateToolLookupCache() { ToolCache().Invalidate(); }

void SetToolLookupClock(Clock* clock) { ToolClock().Set(clock); }

}  // namespace quarnel::runtimes
