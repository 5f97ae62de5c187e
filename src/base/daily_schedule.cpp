/*
 * Turns a zone name and a wall-clock time into the next matching instant. The zone is looked up
 * first, with failed lookups turned into null pointers so that each step can fall back to the
 * next; the search then walks calendar days in local time and converts each candidate through the
 * zone's own offset for that day. Nothing is cached, so a changed TZ counts on the next call.
 */
#include "base/daily_schedule.h"

#include <cstdlib>
#include <date/tz.h>

#include "base/strings.h"

namespace quarnel {
namespace {

const date::time_zone* findZone(std::string_view name) {
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* machineZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    // TZ may be written ":Europe/Berlin"; the database knows the name only without the colon.
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (!TrimSpace(name).empty()) {
      if (const date::time_zone* z = findZone(TrimSpace(name))) return z;
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return findZone("UTC");
  }
}

const date::time_zone* resolveZone(std::string_view zone) {
  const std::string name = TrimSpace(zone);
  if (name.empty() || name == "Local") return machineZone();
  if (const date::time_zone* z = findZone(name)) return z;
  return machineZone();
}

// The instant of a local wall time: a gap gives the instant the gap ends at, an ambiguous
// time its earlier instant.
SystemTime instantOf(const date::time_zone* z, date::local_seconds wall) {
  const date::local_info info = z->get_info(wall);
  switch (info.result) {
    case date::local_info::unique:
      return date::sys_seconds(wall.time_since_epoch() - info.first.offset);
    case date::local_info::ambiguous:
      return date::sys_seconds(wall.time_since_epoch() - info.first.offset);
    default:  // nonexistent: the transition itself
      return info.second.begin;
  }
}

}  // namespace

std::string ResolvedZoneName(std::string_view zone) {
  const date::time_zone* z = resolveZone(zone);
  return z != nullptr ? std::string(z->name()) : "UTC";
}

SystemTime NextDailyInstant(SystemTime now, std::string_view zone, int hour, int minute) {
  using namespace std::chrono;
  const date::time_zone* z = resolveZone(zone);
  if (z == nullptr) z = findZone("UTC");
  const auto nowSec = floor<seconds>(now);
  const date::local_seconds localNow = z->to_local(nowSec);
  const date::local_days today = floor<date::days>(localNow);
  const auto at = hours(hour) + minutes(minute);
  // Days are added to the local date before the conversion, so each candidate gets the offset of
  // its own day. At 10:00 with a time of 09:00, day 0 is past and day 1 is returned.
  for (int day = 0; day < 3; ++day) {
    const SystemTime target = instantOf(z, today + date::days(day) + at);
    if (target > now) return target;
  }
  return now + hours(24);
}

}  // namespace quarnel
