// Time texts: RFC 3339 reading and writing, local date and time formatting.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel {

using SystemTime = std::chrono::system_clock::time_point;

// Reads "2006-01-02T15:04:05Z", with optional fractional seconds (up to nine
// digits) and a "Z" or "+hh:mm"/"-hh:mm" zone offset.
Result<SystemTime> parseRFC3339(std::string_view text);

// Writes "2006-01-02T15:04:05" plus the zone: "Z" for offset 0, else
// "+hh:mm". With `fraction`, non-zero sub-second digits follow the seconds,
// trailing zeros trimmed (nanosecond precision).
std::string formatRFC3339(SystemTime t, std::chrono::minutes offset = std::chrono::minutes(0), bool fraction = false);

// The same in the machine's local time zone.
std::string formatRFC3339Local(SystemTime t, bool fraction = false);

// The local zone's offset from UTC at time t.
std::chrono::minutes localOffset(SystemTime t);

// Local time with a strftime pattern, e.g. "%H:%M:%S" or "%Y-%m-%d".
std::string formatLocal(SystemTime t, const char* pattern);

// Local midnight starting the calendar day of `t`, moved by `dayShift`
// calendar days (the time zone's rules of that day apply, daylight saving
// time included).
SystemTime localMidnight(SystemTime t, int dayShift = 0);

// Local time of day as "15:04:05".
inline std::string formatLocalTimeOfDay(SystemTime t) {
  return formatLocal(t, "%H:%M:%S");
}

}  // namespace quorvel
