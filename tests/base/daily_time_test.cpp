// Daily wall times over the system's tzdata: carry-over, daylight-saving gaps and repeated
// hours, and the local zone from TZ.
#include <gtest/gtest.h>

#include "base/daily_time.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

// A text that does not parse is recorded as a failure and gives a default time, so the caller goes
// on without reading a value that is not there.
SystemTime at(const std::string& text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : SystemTime{};
}

// The wanted instant lies strictly after now, and the wall time is worked out in the row's zone.
// "fall back keeps the hour" shows why adding 24 hours would be wrong: 07:00Z is 09:00 in Berlin's
// summer time, and the next 09:00 is in winter time, 08:00Z, 25 hours later.
TEST(DailyTime, NextWallTime) {
  struct Case {
    std::string name;
    std::string zone;
    std::string now;
    // Hour and minute may lie outside the clock and are carried. 7:75 is 08:15, already past at
    // 08:30, so it moves to tomorrow; -100 hours is five days back plus 20 hours, so it means
    // 20:00.
    int64_t hour;
    int64_t minute;
    std::string want;
  } cases[] = {
      {"later today", "UTC", "2026-12-17T08:30:00Z", 9, 0, "2026-12-17T09:00:00Z"},
      {"exactly now is tomorrow", "UTC", "2026-12-17T09:00:00Z", 9, 0, "2026-12-18T09:00:00Z"},
      {"a fraction past is tomorrow", "UTC", "2026-12-17T09:00:00.5Z", 9, 0, "2026-12-18T09:00:00Z"},
      {"24:00 ends today", "UTC", "2026-12-17T08:30:00Z", 24, 0, "2026-12-18T00:00:00Z"},
      {"minutes carry", "UTC", "2026-12-17T08:30:00Z", 7, 75, "2026-12-18T08:15:00Z"},
      {"negative hours carry back", "UTC", "2026-12-17T08:30:00Z", -1, 0, "2026-12-17T23:00:00Z"},
      {"far negative carry", "UTC", "2026-12-17T08:30:00Z", -100, 0, "2026-12-17T20:00:00Z"},
      {"zone offset", "Asia/Shanghai", "2026-12-17T00:30:00Z", 9, 0, "2026-12-17T01:00:00Z"},
      {"fall back keeps the hour", "Europe/Berlin", "2025-10-25T07:00:00Z", 9, 0, "2025-10-26T08:00:00Z"},
      {"spring gap ends at 03:00", "Europe/Berlin", "2025-03-29T01:30:00Z", 2, 30, "2025-03-30T01:00:00Z"},
      {"repeated hour takes the first", "Europe/Berlin", "2025-10-25T12:00:00Z", 2, 30, "2025-10-26T00:30:00Z"},
      {"a passed repeated hour is the next day's, not the repeat", "Europe/Berlin", "2026-10-25T00:30:00Z", 2, 30,
       "2026-10-26T01:30:00Z"},
      {"the same wall time the day after a change", "Europe/Berlin", "2026-03-28T02:00:00Z", 3, 0,
       "2026-03-29T01:00:00Z"},
      {"unknown zone is UTC", "Nowhere/City", "2026-12-17T08:30:00Z", 9, 0, "2026-12-17T09:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = NextDailyWallTime(at(c.now), c.hour, c.minute, c.zone);
    // ASSERT leaves the whole test, so the rows after a failing one are not run; the trace names
    // the row.
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(FormatRFC3339UTC(*next), FormatRFC3339UTC(at(c.want)));
  }
  // Carrying has a limit: two million hours, or twenty million minutes backwards, is an error and
  // not a time of day.
  EXPECT_FALSE(NextDailyWallTime(at("2026-12-17T08:30:00Z"), 2'000'000, 0, "UTC"));
  EXPECT_FALSE(NextDailyWallTime(at("2026-12-17T08:30:00Z"), 0, -20'000'000, "UTC"));
}

TEST(DailyTime, LocalZoneFromTZ) {
  {
    // The leading colon, which POSIX allows in TZ, is not part of the zone's name.
    testing::ScopedEnv tz("TZ", ":Europe/Berlin");
    EXPECT_EQ(LocalZoneName(), "Europe/Berlin");
    // Without a zone argument the local zone counts. In UTC the answer would be 09:00Z on the same
    // day, so this also proves that TZ was used.
    auto next = NextDailyWallTime(at("2025-10-25T07:00:00Z"), 9, 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, at("2025-10-26T08:00:00Z"));
  }
  {
    // An empty TZ means UTC, as it does for the C library.
    testing::ScopedEnv tz("TZ", "");
    EXPECT_EQ(LocalZoneName(), "UTC");
  }
}

// Zone names from settings: known names stay, "Local", blank and unknown names are the
// machine's zone.
TEST(DailyTime, ResolvedZoneNames) {
  {
    testing::ScopedEnv tz("TZ", "Asia/Tokyo");
    EXPECT_EQ(ResolvedZoneName("UTC"), "UTC");
    EXPECT_EQ(ResolvedZoneName(" Europe/Berlin "), "Europe/Berlin");
    EXPECT_EQ(ResolvedZoneName("Local"), "Asia/Tokyo");
    EXPECT_EQ(ResolvedZoneName(""), "Asia/Tokyo");
    // An unknown name falls back to the machine's zone here, whereas NextDailyWallTime takes an
    // unknown zone as UTC.
    EXPECT_EQ(ResolvedZoneName("Mars/Olympus"), "Asia/Tokyo");
  }
  {
    testing::ScopedEnv tz("TZ", ":Europe/Paris");
    EXPECT_EQ(ResolvedZoneName("Local"), "Europe/Paris");
  }
  {
    // When TZ itself names no known zone, UTC is the last resort.
    testing::ScopedEnv tz("TZ", "Nowhere/Else");
    EXPECT_EQ(ResolvedZoneName("Local"), "UTC");
  }
}

}  // namespace
}  // namespace quarnel
