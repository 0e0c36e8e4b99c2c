#include "base/timefmt.h"

#include <time.h>

#include <cstdio>

#include "base/local_time.h"

namespace quorvel {

namespace {

using namespace std::chrono;

// Reads exactly n decimal digits at pos. It checks the bounds itself and writes out only on
// success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Err parseError(std::string_view text, std::string_view why) {
  std::string msg = "parse time \"";
  msg.append(text).append("\": ").append(why);
  return Err::New(std::move(msg));
}

}  // namespace

Result<SystemTime> parseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, s;
  // The length test comes before the direct indexing, so positions up to 18 are read only when
  // they exist.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
      !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::unexpected(parseError(text, "not an RFC 3339 date-time"));
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::unexpected(parseError(text, "day out of range"));
  if (h > 23 || mi > 59 || s > 59) return std::unexpected(parseError(text, "time out of range"));

  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but not added, which truncates to nanoseconds and keeps
      // v from overflowing.
      if (pos - start < 9) v = v * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return std::unexpected(parseError(text, "missing fractional seconds"));
    // Scales a short fraction up to nanoseconds: ".25" gives 25, and seven multiplications make it
    // 250000000.
    for (size_t i = n; i < 9; ++i) v *= 10;
    frac = nanoseconds(v);
  }

  minutes offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om)) {
      return std::unexpected(parseError(text, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return std::unexpected(parseError(text, "zone offset out of range"));
    offset = hours(oh) + minutes(om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::unexpected(parseError(text, "missing zone"));
  }
  if (pos != text.size()) return std::unexpected(parseError(text, "extra text after the date-time"));

  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  // A positive offset means local time is ahead of UTC, so 12:00+02:00 becomes 10:00 UTC.
  auto utc = local - offset;
  return SystemTime(duration_cast<SystemTime::duration>(utc.time_since_epoch() + frac));
}

std::string formatRFC3339(SystemTime t, minutes offset, bool fraction) {
  auto shifted = t + offset;
  // Rounds toward the past, so a time before 1970 still gets the right day and a non-negative time
  // of day.
  auto dp = floor<days>(shifted);
  year_month_day ymd{dp};
  hh_mm_ss tod{floor<nanoseconds>(shifted - dp)};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (fraction && tod.subseconds().count() != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(tod.subseconds().count()));
    // The fraction is non-zero here, so trimming stops at a digit: ".250000000" becomes ".25".
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset.count() == 0) {
    out += 'Z';
  } else {
    long long m = offset.count();
    char sign = m < 0 ? '-' : '+';
    // With the sign split off, division and remainder are both non-negative: -90 minutes prints as
    // "-01:30".
    if (m < 0) m = -m;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, m / 60, m % 60);
    out += buf;
  }
  return out;
}

minutes localOffset(SystemTime t) {
  return duration_cast<minutes>(detail::utcOffset(system_clock::to_time_t(t)));
}

std::string formatRFC3339Local(SystemTime t, bool fraction) {
  return formatRFC3339(t, localOffset(t), fraction);
}

SystemTime localMidnight(SystemTime t, int dayShift) {
  std::tm tmv = detail::localCalendar(system_clock::to_time_t(t));
  tmv.tm_hour = 0;
  tmv.tm_min = 0;
  tmv.tm_sec = 0;
  tmv.tm_mday += dayShift;
  tmv.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tmv));
}

std::string formatLocal(SystemTime t, const char* pattern) {
  const std::tm tmv = detail::localCalendar(system_clock::to_time_t(t));
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tmv);
  return std::string(buf, n);
}

}  // namespace quorvel
