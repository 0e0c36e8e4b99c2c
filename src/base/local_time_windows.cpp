#include "base/local_time.h"

namespace quorvel::detail {

std::tm localCalendar(std::time_t t) {
  std::tm tmv{};
  localtime_s(&tmv, &t);
  return tmv;
}

// The local calendar time read back as if it were UTC, minus the moment:
// the offset in force at that moment, daylight saving time included.
std::chrono::seconds utcOffset(std::time_t t) {
  std::tm local = localCalendar(t);
  const std::time_t asUtc = _mkgmtime(&local);
  return std::chrono::seconds(asUtc - t);
}

}  // namespace quorvel::detail
