#include "base/daily_time.h"

#include <cstdlib>
#include <date/tz.h>

#include "base/strings.h"

namespace quarnel {

namespace {

const date::time_zone* zoneNamed(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* zoneFor(const std::string& zone) {
  const std::string name = zone.empty() ? LocalZoneName() : zone;
  if (const auto* z = zoneNamed(name)) return z;
  return zoneNamed("UTC");
}

// The instant of a wall time: the earlier one of a repeated hour, the end of a gap for a
// time that the zone skips.
std::chrono::sys_seconds instantOf(const date::time_zone* zone, date::local_seconds wall) {
  auto info = zone->get_info(wall);
  switch (info.result) {
    case date::local_info::nonexistent:
      return std::chrono::sys_seconds(info.second.begin.time_since_epoch());
    case date::local_info::ambiguous:
      return std::chrono::sys_seconds((wall - info.first.offset).time_since_epoch());
    default:
      return std::chrono::sys_seconds((wall - info.first.offset).time_since_epoch());
  }
}

}  // namespace

std::string LocalZoneName() {
  if (const char* tz = std::getenv("TZ")) {
    std::string name = tz;
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    return name.empty() ? "UTC" : name;
  }
  try {
    if (const auto* z = date::current_zone()) return std::string(z->name());
  } catch (const std::exception&) {
  }
  return "UTC";
}

std::string ResolvedZoneName(std::string_view zone) {
  const std::string name = TrimSpace(zone);
  if (!name.empty() && name != "Local") {
    if (const auto* z = zoneNamed(name)) return std::string(z->name());
  }
  if (const auto* z = zoneNamed(LocalZoneName())) return std::string(z->name());
  return "UTC";
}

Result<SystemTime> NextDailyWallTime(SystemTime now, int64_t hour, int64_t minute, const std::string& zone) {
  using namespace std::chrono;
  if (hour > 1'000'000 || hour < -1'000'000 || minute > 10'000'000 || minute < -10'000'000) {
    return Fail("每日时间超出范围");
  }
  const auto* tz = zoneFor(zone);
  if (tz == nullptr) return Fail("找不到时区数据");
  const auto nowSeconds = floor<seconds>(now);
  const date::local_seconds wallNow = tz->to_local(nowSeconds);
  const date::local_days today = floor<date::days>(wallNow);
  date::local_seconds target = today + hours(hour) + minutes(minute);
  // Whole days forward until the wall time lies after now (one day unless the carry took
  // the target to an earlier day); a zone change between can need one more.
  if (target <= wallNow) target += date::days((wallNow - target) / date::days(1) + 1);
  auto instant = instantOf(tz, target);
  while (SystemTime(instant) <= now) {
    target += date::days(1);
    instant = instantOf(tz, target);
  }
  return SystemTime(instant);
}

}  // namespace quarnel
