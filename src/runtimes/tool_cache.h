// The cache of tool lookups that start processes (the npm global root, ffmpeg) and its
// invalidation. It sits below the lookups and the installers: an install, a removal or a new
// environment drops every cached answer without reaching back into the lookups.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/time.h"
#include "runtimes/lookup_cache.h"

namespace quarnel::runtimes {

// Every answer is kept for 30 seconds.
inline constexpr std::chrono::seconds kToolLookupCacheTTL{30};

// The one cache of those answers, on the tool-lookup clock.
ToolLookupCache& ToolCache();
// The key of a tool's answer: answers depend on the managed runtime root and PATH as well.
std::string ToolCacheKey(std::string_view tool);

// Forgets the cached answers: something was installed or removed.
void InvalidateToolLookupCache();
// The clock of that cache (tests move it past the 30 seconds); nullptr restores the system
// clock.
void SetToolLookupClock(Clock* clock);

}  // namespace quarnel::runtimes
