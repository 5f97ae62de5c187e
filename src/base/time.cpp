/*
 * Turns instants into RFC 3339 text and back, writes durations in compact units, and supplies a
 * real and a hand-moved clock. Each instant formatter splits its input into whole seconds and
 * nanoseconds, lets the C library make the calendar fields and hands them to Format. Parsing
 * settles the shape of the text before it computes an instant. FakeClock keeps its time and
 * counters under one mutex, and Advance wakes the sleepers to recheck their deadlines.
 */
#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"

namespace quarnel {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct SecNanos {
  int64_t secs;   // seconds since the epoch, floored
  int64_t nanos;  // 0 .. 999,999,999
};

SecNanos SplitTime(SystemTime t) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so an instant before the epoch borrows a second: -1 ns splits
  // into 0 and -1, then becomes second -1 with 999,999,999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, rem};
}

// Formats the calendar time with the zone offset in seconds (0 writes "Z").
std::string Format(const std::tm& tm, long offset, int64_t nanos, bool with_nanos) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (with_nanos && nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns becomes "005000000", then ".005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // Dividing the magnitude keeps the minus sign out of the fields: -12600 gives "-03:30".
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

std::string FormatLocal(SystemTime t, bool with_nanos) {
  SecNanos s = SplitTime(t);
  std::time_t tt = static_cast<std::time_t>(s.secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_gmtoff is the offset in force at this instant, so daylight saving is followed.
  return Format(tm, tm.tm_gmtoff, s.nanos, with_nanos);
}

// Reads exactly n decimal digits at s[pos].
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bound is checked here, so callers may pass a position at or past the end; out is written
  // only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(SystemTime t) { return FormatLocal(t, false); }

std::string FormatRFC3339Nano(SystemTime t) { return FormatLocal(t, true); }

std::string FormatRFC3339UTC(SystemTime t) {
  SecNanos s = SplitTime(t);
  std::time_t tt = static_cast<std::time_t>(s.secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return Format(tm, 0, s.nanos, false);
}

std::string FormatRFC3339NanoUTC(SystemTime t) {
  SecNanos s = SplitTime(t);
  std::time_t tt = static_cast<std::time_t>(s.secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return Format(tm, 0, s.nanos, true);
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("parsing time {}: {}", quote(s), why));
  };
  int year, month, day, hour, minute, second;
  // Each length test stands before the index it guards. Passing the whole chain proves at least 19
  // characters, which is why the scan goes on at 19.
  if (!Digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !Digits(s, 8, 2, day) || s.size() < 11 ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s.size() < 14 ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad("not in the form 2006-01-02T15:04:05Z07:00");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".05" adds 50,000,000. After nine digits the
    // scale is 0, so a longer fraction cannot overflow before the length check rejects it.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return bad("bad fractional second");
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return bad("bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing time zone");
  }
  if (pos != s.size()) return bad("extra text after the time");

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (month < 1 || month > 12) return bad("month out of range");
  // Catches days the month lacks, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A leap second written as 60 is refused too.
  if (second > 59) return bad("second out of range");
  // Subtracting the offset turns local time into UTC: 11:38:14+08:00 becomes 03:38:14.
  sys_seconds secs = sys_days{ymd} + hours{hour} + minutes{minute} + std::chrono::seconds{second} -
                     std::chrono::seconds{offset};
  return SystemTime{duration_cast<SystemTime::duration>(secs.time_since_epoch() +
                                                        nanoseconds{nanos})};
}

namespace {

class RealClock : public Clock {
 public:
  SystemTime Now() override { return std::chrono::system_clock::now(); }

  bool SleepFor(Duration d, std::stop_token stop) override {
    if (d <= Duration::zero()) return !stop.stop_requested();
    // Waiting on a condition variable that only a stop request wakes: the thread sleeps
    // in the kernel for the whole period.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake resumes the wait. wait_for therefore returns
    // false for a timeout and a stop alike, and the token has to tell them apart.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(SystemTime start) : now_(start) {}

SystemTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (d <= Duration::zero()) return !stop.stop_requested();
  // The deadline is fixed on entry, so several advances add up: a 10 s sleep ends after steps of 4
  // s and 6 s.
  const SystemTime deadline = now_ + duration_cast<SystemTime::duration>(d);
  // Counted under the lock that the wait releases, so a test that sees this sleeper knows its
  // deadline is set and a following Advance cannot be missed.
  ++sleepers_;
  ++sleepsStarted_;
  // Returns the predicate's last value, so a sleep whose deadline has been reached gives true even
  // if a stop was requested as well.
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  return reached;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += duration_cast<SystemTime::duration>(d);
  }
  // Sleepers have different deadlines, so all must wake and recheck.
  cv_.notify_all();
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

int64_t FakeClock::SleepsStarted() {
  std::lock_guard lock(mu_);
  return sleepsStarted_;
}

std::string nowRFC3339() { return FormatRFC3339(SystemClock().Now()); }

RFC3339OrderKey rfc3339OrderKey(std::string_view text) {
  RFC3339OrderKey key;
  key.text = std::string(text);
  // A text that fails to parse keeps the default instant, so such texts tie on the first two
  // fields and are ordered by their bytes.
  if (auto t = ParseRFC3339(text)) {
    key.parses = true;
    key.instant = *t;
  }
  return key;
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and the point) dropped.
std::string fractionText(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Zero padding leaves at least one whole digit: 500,000,000 at precision 9 becomes "0500000000",
  // then "0.5".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatGoDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // The magnitude as unsigned so that the most negative value is representable.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fractionText(u, 3) + "\u00b5s";
    } else {
      out = fractionText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    // Seconds and fraction are joined into one nanosecond count: 125.1 s leaves 5,100,000,000,
    // written "5.1s", and the 2 minutes are put in front for "2m5.1s".
    std::string s = fractionText(secs % 60 * 1'000'000'000ULL + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      // Hours are the largest unit and do not wrap: 90,000 s gives "25h0m0s".
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = std::move(s);
  }
  return neg ? "-" + out : out;
}

}  // namespace quarnel
