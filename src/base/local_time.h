// The local calendar time of a moment and its offset from UTC, the two
// things the C library gives differently on each platform. Internal to base
// (timefmt.cpp); local_time_posix.cpp and local_time_windows.cpp.
#pragma once

#include <chrono>
#include <ctime>

namespace quorvel::detail {

std::tm localCalendar(std::time_t t);
std::chrono::seconds utcOffset(std::time_t t);

}  // namespace quorvel::detail
