// Durations in the unit form of connection strings: what reads, what is refused, and the
// round trip through FormatGoDuration.
#include "base/go_duration.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"

namespace quarnel {
namespace {

using std::chrono::nanoseconds;

// Terms add up: "2h45m0.5s" is 7200 + 2700 + 0.5 seconds, or 9'900'500'000'000 ns. Zero may stand
// without a unit, "5" may not.
TEST(GoDuration, ParsesUnitForms) {
  struct Case {
    const char* text;
    int64_t nanos;
  };
  const Case cases[] = {
      {"0", 0},
      {"5s", 5'000'000'000},
      {"300ms", 300'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-2s", -2'000'000'000},
      {"+10us", 10'000},
      {"10\xC2\xB5s", 10'000},
      {"7ns", 7},
      {".5s", 500'000'000},
      {"2h45m0.5s", 9'900'500'000'000},
  };
  for (const auto& c : cases) {
    auto d = ParseGoDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
  for (const char* bad : {"", "5", "s", "5x", "1.s.", "--1s", "1 s", "."}) {
    auto d = ParseGoDuration(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().text(), std::string("time: invalid duration ") + quote(bad));
  }
  // Well formed but too large: about 3.6e22 ns, where a signed 64-bit count ends near 9.2e18, so
  // the message differs from that for bad syntax.
  EXPECT_EQ(ParseGoDuration("9999999999h").error().text(), "time: overflow duration \"9999999999h\"");
  // Each value must survive formatting and parsing exactly; the last, 3723 seconds, spans hours,
  // minutes and seconds.
  for (int64_t n : {int64_t{1}, int64_t{1'500}, int64_t{2'000'000}, int64_t{61'000'000'000}, int64_t{3'723'000'000'000}}) {
    EXPECT_EQ(ParseGoDuration(FormatGoDuration(nanoseconds(n)))->count(), n) << n;
  }
}

}  // namespace
}  // namespace quarnel
