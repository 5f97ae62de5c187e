// Daily wall times: the next instant at a given hour and minute of a time zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace quarnel {

// The name of the local zone: TZ (a leading ":" dropped; set but empty is "UTC"), else the
// zone /etc/localtime names, else "UTC".
std::string LocalZoneName();

// A zone name as a setting gives it, resolved: a name the time-zone database knows (blanks
// trimmed) stays; "Local", a blank name or an unknown one is the machine's own zone
// (`LocalZoneName`, or "UTC" when the database does not know that either).
std::string ResolvedZoneName(std::string_view zone);

// The first instant after `now` at hour:minute (seconds 0) of the zone's wall clock, today
// or on a following calendar day, so that a run keeps its hour across a daylight-saving
// change. Hours and minutes out of their ranges carry over ("24:00" is the midnight that
// ends today, "7:75" is 08:15). A wall time inside a spring-forward gap gives the first
// instant after the gap; a wall time that occurs twice gives its earlier instant. An empty
// zone is the local one; an unknown zone counts as UTC. Fails only for hours or minutes so
// large that the date cannot be worked out (beyond ±10^6 hours or ±10^7 minutes).
Result<SystemTime> NextDailyWallTime(SystemTime now, int64_t hour, int64_t minute, const std::string& zone = "");

}  // namespace quarnel
