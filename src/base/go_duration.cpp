/*
 * Parses a duration as an optional sign followed by number-and-unit groups, adding the groups up
 * in unsigned nanoseconds and applying the sign last. Each pass of the loop takes one group off
 * the front of the text, so "1m30s" is read as "1m" and then "30s".
 */
#include "base/go_duration.h"

#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace quarnel {

namespace {

// Nanoseconds per unit, 0 for an unknown unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60ULL * 1'000'000'000;
  if (u == "h") return 3600ULL * 1'000'000'000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text) {
  auto invalid = [&] { return Fail("time: invalid duration " + quote(text)); };
  auto overflow = [&] { return Fail("time: overflow duration " + quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare zero, also after a sign, is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // The whole part, then an optional fraction.
    uint64_t whole = 0;
    size_t i = 0;
    bool wholeDigits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Keeps whole * 10 + 9 within kMax, so the next digit cannot overflow.
      if (whole > (kMax - 9) / 10) return overflow();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      wholeDigits = true;
      ++i;
    }
    uint64_t frac = 0;
    double scale = 1;
    bool fracDigits = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits too fine for frac are still consumed but no longer counted, so a long fraction is
        // not an error.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        fracDigits = true;
        ++i;
      }
    }
    if (!wholeDigits && !fracDigits) return invalid();
    // The unit runs up to the next digit or point, which starts the next group.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    const uint64_t unit = unitNanos(s.substr(i, u - i));
    if (unit == 0) return invalid();
    if (whole > kMax / unit) return overflow();
    uint64_t v = whole * unit;
    // For "1.5h", frac is 5 and scale 10: 5 * (3.6e12 / 10) adds 1.8e12 to the 3.6e12 of the whole
    // hour.
    if (fracDigits) v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
    if (v > kMax || total > kMax - v) return overflow();
    total += v;
    s.remove_prefix(u);
  }
  // total is at most kMax here, so neither the cast nor the negation overflows.
  const auto n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -n : n);
}

}  // namespace quarnel
