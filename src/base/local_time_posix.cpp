#include "base/local_time.h"

namespace quorvel::detail {

std::tm localCalendar(std::time_t t) {
  std::tm tmv{};
  localtime_r(&t, &tmv);
  return tmv;
}

std::chrono::seconds utcOffset(std::time_t t) {
  return std::chrono::seconds(localCalendar(t).tm_gmtoff);
}

}  // namespace quorvel::detail
