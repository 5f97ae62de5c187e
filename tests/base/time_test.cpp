/*
 * Checks RFC 3339 formatting and parsing, compact duration texts, the order key for stored times,
 * and sleeping on a fake and on the real clock. Tests that depend on the local zone run inside a
 * ScopedZone, which changes the process-wide TZ variable, so their expected offsets hold on any
 * machine. The sleep tests put the sleeper on its own thread and read its result from an atomic:
 * -1 while it has not returned, 1 after a full sleep, 0 after a stop.
 */
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Switches the local zone for the scope (POSIX zone strings need no zone database).
class ScopedZone {
 public:
  // env_ is set before the body runs, so tzset() already sees the new TZ.
  explicit ScopedZone(const std::string& tz) : env_("TZ", tz) { tzset(); }

 private:
  // Members are destroyed in reverse order of declaration, so this one must stay above env_. A
  // tzset() in a ScopedZone destructor body would run too early, with the test's zone still in TZ.
  struct Retzset {
    ~Retzset() { tzset(); }
  };
  Retzset retzset_;  // destroyed after env_ has restored TZ, so that the old zone is read again
  ScopedEnv env_;
};

// 2026-12-16T03:38:14Z
const SystemTime kBase = SystemTime{} + std::chrono::seconds{1797392294};

TEST(TimeFormatTest, LocalZoneOffsetOrZ) {
  struct Case {
    std::string tz;
    Duration extra;
    std::string want, want_nano;
  };
  // POSIX zone strings count hours west of Greenwich: CST-8 is +08:00, and NST3:30 is -03:30,
  // which turns 03:38:14 into 00:08:14. GMT0BST has summer time, but not in December, so its
  // offset is zero and written as Z. The nano form drops trailing zeros, so 120000000ns becomes
  // .12.
  const Case cases[] = {
      {"CST-8", 0ns, "2026-12-16T11:38:14+08:00", "2026-12-16T11:38:14+08:00"},
      {"UTC0", 0ns, "2026-12-16T03:38:14Z", "2026-12-16T03:38:14Z"},
      {"GMT0BST", 0ns, "2026-12-16T03:38:14Z", "2026-12-16T03:38:14Z"},
      {"NST3:30", 0ns, "2026-12-16T00:08:14-03:30", "2026-12-16T00:08:14-03:30"},
      {"UTC0", 123456789ns, "2026-12-16T03:38:14Z", "2026-12-16T03:38:14.123456789Z"},
      {"CST-8", 120000000ns, "2026-12-16T11:38:14+08:00", "2026-12-16T11:38:14.12+08:00"},
      {"UTC0", 1000ns, "2026-12-16T03:38:14Z", "2026-12-16T03:38:14.000001Z"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    SystemTime t = kBase + std::chrono::duration_cast<SystemTime::duration>(c.extra);
    EXPECT_EQ(FormatRFC3339(t), c.want) << c.tz;
    EXPECT_EQ(FormatRFC3339Nano(t), c.want_nano) << c.tz;
    EXPECT_EQ(FormatRFC3339UTC(t), "2026-12-16T03:38:14Z") << c.tz;
  }
}

TEST(TimeFormatTest, BeforeTheEpochRoundsDown) {
  ScopedZone zone("UTC0");
  // This is second -2 plus half a second, hence 23:59:58 and .5; cutting toward zero would give
  // 23:59:59.
  SystemTime t = SystemTime{} - 1500ms;
  EXPECT_EQ(FormatRFC3339(t), "1969-12-31T23:59:58Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:58.5Z");
}

TEST(TimeParseTest, ReadsOffsetsAndFractions) {
  struct Case {
    std::string text;
    SystemTime want;
  };
  const Case cases[] = {
      {"2026-12-16T03:38:14Z", kBase},
      {"2026-12-16T11:38:14+08:00", kBase},
      {"2026-12-16T00:08:14-03:30", kBase},
      {"2026-12-16T03:38:14.5Z", kBase + 500ms},
      {"2026-12-16T03:38:14.123456789Z", kBase + 123456789ns},
      {"1970-01-01T00:00:00Z", SystemTime{}},
      {"2024-02-29T00:00:00Z", SystemTime{} + std::chrono::seconds{1709164800}},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Besides missing or extra parts, these cover ranges: 2026 is no leap year, so 29 February
  // fails, and hour 24, second 60 and an offset of 24 hours are refused too.
  for (std::string bad : {"", "2026-12-16", "2026-12-16 03:38:14Z", "2026-12-16T03:38:14",
                          "2026-12-16T03:38:14+0800", "2026-13-01T00:00:00Z",
                          "2026-02-29T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T03:60:00Z",
                          "2026-12-16T03:38:60Z", "2026-12-16T03:38:14.Z",
                          "2026-12-16T03:38:14Zjunk", "2026-12-16T03:38:14+24:00"}) {
    auto got = ParseRFC3339(bad);
    EXPECT_FALSE(got.has_value()) << bad;
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("parsing time \"" + bad + "\""));
    }
  }
  // What is formatted reads back to the same instant.
  ScopedZone zone("CST-8");
  // Needs the nano form, as FormatRFC3339 drops the fraction and the instants would differ.
  SystemTime t = kBase + 987654321ns;
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t)), t);
}

TEST(FakeClockTest, SleepersWakeOnlyWhenTimeIsAdvancedPastThem) {
  FakeClock clock(kBase);
  EXPECT_EQ(clock.Now(), kBase);
  std::atomic<int> woke{-1};
  std::jthread sleeper([&](std::stop_token) { woke = clock.SleepFor(10min, {}) ? 1 : 0; });
  while (clock.Sleepers() != 1) std::this_thread::yield();
  // Time may move only once the sleeper is counted. A sleep that began after this step would end
  // ten minutes from the later time, and the two advances would not reach it.
  clock.Advance(9min);
  EXPECT_EQ(clock.Now(), kBase + 9min);
  // Gives a sleeper that woke too early time to store its result before the check.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woke, -1);
  EXPECT_EQ(clock.Sleepers(), 1);
  // 9 + 1 minutes reach the deadline exactly, which is enough to wake the sleeper.
  clock.Advance(1min);
  sleeper.join();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.Sleepers(), 0);
  // A zero or negative period does not wait.
  EXPECT_TRUE(clock.SleepFor(0s, {}));
}

TEST(FakeClockTest, StopRequestEndsTheSleep) {
  FakeClock clock(kBase);
  std::stop_source stop;
  std::atomic<int> woke{-1};
  std::jthread sleeper([&] { woke = clock.SleepFor(24h, stop.get_token()) ? 1 : 0; });
  while (clock.Sleepers() != 1) std::this_thread::yield();
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(woke, 0);
  // A token already stopped must end the call at once; nothing advances this clock, so a real wait
  // would hang the test.
  EXPECT_FALSE(clock.SleepFor(1s, stop.get_token()));
}

TEST(SystemClockTest, SleepsAndStopsEarly) {
  Clock& clock = SystemClock();
  SystemTime before = clock.Now();
  EXPECT_TRUE(clock.SleepFor(2ms, {}));
  EXPECT_GE(clock.Now() - before, 2ms);

  // An hour-long sleep ends as soon as stop is requested.
  std::stop_source stop;
  std::atomic<int> woke{-1};
  std::jthread sleeper([&] { woke = clock.SleepFor(1h, stop.get_token()) ? 1 : 0; });
  // Lets the thread enter its sleep first, though the result is 0 in either order.
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(woke, 0);
  EXPECT_FALSE(clock.SleepFor(1h, stop.get_token()));

  // nowRFC3339 reads the local zone's current time.
  auto parsed = ParseRFC3339(nowRFC3339());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_LE(std::chrono::abs(*parsed - clock.Now()), 5s);
}

}  // namespace
}  // namespace quarnel

namespace quarnel {
namespace {

// Units start at the largest one that is not zero, and smaller ones are kept even when zero, as in
// 1h0m0s. Hours do not roll over into days: 90061001 ms is 25 h (90000 s), 1 min and 1.001 s.
// Below one second a single smaller unit is used.
TEST(GoDuration, CompactUnitForm) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {milliseconds(850), "850ms"},
      {milliseconds(1234), "1.234s"},
      {milliseconds(125100), "2m5.1s"},
      {milliseconds(3600000), "1h0m0s"},
      {nanoseconds(0), "0s"},
      {milliseconds(1), "1ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(7), "7ns"},
      {milliseconds(90061001), "25h1m1.001s"},
      {milliseconds(-1500), "-1.5s"},
      {milliseconds(60000), "1m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGoDuration(c.d), c.want) << c.d.count();
}

TEST(RFC3339OrderKey, TotalOrderOverStoredTexts) {
  // Ascending: junk first (by bytes), then by instant, equal instants by bytes.
  const std::vector<std::string> ascending = {
      "",
      "garbage",
      "2026-01-01T00:00:05Z",
      "2026-01-01T00:00:05.5Z",
      "2026-01-01T08:00:05.5+08:00",  // the same instant as the one before, greater bytes
      "2026-01-01T00:00:05.51Z",
      "2026-01-01T00:00:06Z",
  };
  // Comparing both ways, and each text with itself, proves a strict order. Plain byte order would
  // fail here: '.' sorts before 'Z', which puts 05.5Z ahead of 05Z, and the +08:00 text would land
  // after 06Z.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(rfc3339OrderKey(ascending[i]) < rfc3339OrderKey(ascending[j]), i < j)
          << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_EQ(rfc3339OrderKey("2026-01-01T00:00:05.5Z").text, "2026-01-01T00:00:05.5Z");
}

}  // namespace
}  // namespace quarnel
