// Durations written the way connection strings and Go programs write them: "300ms", "5s",
// "1m30s", "1.5h", "-2s" (units ns, us, µs, μs, ms, s, m, h; "0" alone needs none). The
// text form made by FormatGoDuration (base/time.h) reads back through ParseGoDuration.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// The duration a text spells; `time: invalid duration "<text>"` for bad text and
// `time: overflow duration "<text>"` beyond the 64-bit nanosecond range.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

}  // namespace quarnel
