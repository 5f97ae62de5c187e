// Daily times in named zones over the system's time-zone database.
#include <gtest/gtest.h>

#include "base/daily_schedule.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using quarnel::testing::ScopedEnv;

SystemTime utc(const std::string& text) { return ParseRFC3339(text).value(); }

TEST(DailySchedule, NextInstantAcrossDaysAndDaylightSavingChanges) {
  struct Case {
    std::string zone, now;
    int hour, minute;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTC", "2026-03-02T02:00:00Z", 2, 0, "2026-03-03T02:00:00Z"},  // now is not after now
      {"UTC", "2026-03-02T01:59:59Z", 2, 0, "2026-03-02T02:00:00Z"},
      {"Asia/Shanghai", "2026-03-02T00:00:00Z", 2, 0, "2026-03-02T18:00:00Z"},
      // Spring in Berlin: 02:30 does not exist, the run comes when the gap ends.
      {"Europe/Berlin", "2026-03-28T12:00:00Z", 2, 30, "2026-03-29T01:00:00Z"},
      // Autumn: 02:30 happens twice, the earlier one (still summer time) is taken...
      {"Europe/Berlin", "2026-10-24T12:00:00Z", 2, 30, "2026-10-25T00:30:00Z"},
      // ...and once it has passed, the next day's, not the repeat an hour later.
      {"Europe/Berlin", "2026-10-25T00:30:00Z", 2, 30, "2026-10-26T01:30:00Z"},
      // The same wall time the day after a change.
      {"Europe/Berlin", "2026-03-28T02:00:00Z", 3, 0, "2026-03-29T01:00:00Z"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(FormatRFC3339UTC(NextDailyInstant(utc(k.now), k.zone, k.hour, k.minute)), k.want)
        << k.zone << " " << k.now;
  }
}

TEST(DailySchedule, ZoneNamesResolveOrFallBackToTheMachines) {
  {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    EXPECT_EQ(ResolvedZoneName("UTC"), "UTC");
    EXPECT_EQ(ResolvedZoneName(" Europe/Berlin "), "Europe/Berlin");
    EXPECT_EQ(ResolvedZoneName("Local"), "Asia/Tokyo");
    EXPECT_EQ(ResolvedZoneName(""), "Asia/Tokyo");
    EXPECT_EQ(ResolvedZoneName("Mars/Olympus"), "Asia/Tokyo");
  }
  {
    ScopedEnv tz("TZ", ":Europe/Paris");
    EXPECT_EQ(ResolvedZoneName("Local"), "Europe/Paris");
  }
}

}  // namespace
}  // namespace quarnel
