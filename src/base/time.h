// Time: RFC 3339 texts and an injectable clock so that tests never wait out real periods.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <stop_token>

#include "base/error.h"

namespace quarnel {

using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// RFC 3339 with seconds and the local zone offset ("Z" for UTC): 2026-12-16T11:38:14+08:00.
std::string FormatRFC3339(SystemTime t);
// The same with nanoseconds, trailing zeros trimmed (no fraction when zero).
std::string FormatRFC3339Nano(SystemTime t);
// In UTC ("Z") rather than the local zone.
std::string FormatRFC3339UTC(SystemTime t);
// In UTC with nanoseconds, trailing zeros trimmed (no fraction when zero).
std::string FormatRFC3339NanoUTC(SystemTime t);
Result<SystemTime> ParseRFC3339(std::string_view s);

// A total order over stored RFC 3339 texts: (parses, instant, text). A text that does not
// parse sorts before (older than) every text that does; equal instants fall back to the
// bytes, so two distinct texts never compare equal. Comparing the raw texts would misplace
// trimmed fractions ("...:05.5Z" after "...:05.51Z").
struct RFC3339OrderKey {
  bool parses = false;
  SystemTime instant{};
  std::string text;
  auto operator<=>(const RFC3339OrderKey&) const = default;
  bool operator==(const RFC3339OrderKey&) const = default;
};
RFC3339OrderKey rfc3339OrderKey(std::string_view text);

// A duration in the compact unit form of Go's time.Duration: "0s", "850ms", "1.5µs",
// "1.234s", "2m5.1s", "1h0m0s", with a leading "-" for negative values.
std::string FormatGoDuration(Duration d);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() = 0;
  // Waits for d or until stop is requested; false when stopped.
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;
};

// The real clock (process-wide instance).
Clock& SystemClock();

// A clock that moves only when told; SleepFor returns once Advance has moved past it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start);
  SystemTime Now() override;
  bool SleepFor(Duration d, std::stop_token stop) override;
  void Advance(Duration d);
  // Number of sleepers currently waiting (for tests to sync on).
  int Sleepers();
  // Number of sleeps begun so far: a test that moves the clock once per sleep waits for
  // this to grow, so a sleeper that has not yet run after a wake is never counted twice.
  int64_t SleepsStarted();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  SystemTime now_;
  int sleepers_ = 0;
  int64_t sleepsStarted_ = 0;
};

// The current local time as RFC 3339 with seconds (the time stamp of bridge records).
std::string nowRFC3339();

}  // namespace quarnel
