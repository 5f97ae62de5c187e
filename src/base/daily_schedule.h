// Daily schedules: the next instant at a wall-clock time of a named zone, over the system's
// time-zone database.
#pragma once

#include <string_view>

#include "base/time.h"

namespace quarnel {

// The zone's name as resolved: "UTC" for UTC; "Local", a blank name or a name the database
// does not know give the machine's own zone (TZ, else /etc/localtime, else UTC).
std::string ResolvedZoneName(std::string_view zone);

// The first instant after `now` whose wall time in the zone is hour:minute:00. When today's
// time has passed (or is now), the next calendar day's same wall time, so a daylight-saving
// change never shifts the run by an hour. A time that falls in a gap runs at the first
// instant after the gap; a repeated time at its earlier instant.
SystemTime NextDailyInstant(SystemTime now, std::string_view zone, int hour, int minute);

}  // namespace quarnel
