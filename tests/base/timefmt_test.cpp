/*
 * Checks the RFC 3339 parser and the UTC, fixed-offset and local formatters, mainly against one
 * instant: 1797404740, which is 2026-12-16T07:05:40Z. Expected instants are built from plain Unix
 * seconds, so a mistake shared by parser and formatter cannot cancel itself out. The local test
 * changes the process-wide TZ and must not overlap a thread that reads local time.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/platform_text.h"

namespace quorvel {
namespace {

using namespace std::chrono;

// The cast cuts nanoseconds to the clock's own tick: with 100 ns ticks, 123456789 becomes
// 123456700.
SystemTime unix(long long s, long long ns = 0) {
  return SystemTime(seconds(s)) + duration_cast<SystemTime::duration>(nanoseconds(ns));
}

TEST(TimeFmtTest, ParseRFC3339) {
  struct Case {
    const char* text;
    long long unixSeconds;
    long long nanos;
  };
  for (const auto& c : std::vector<Case>{
           {"1970-01-01T00:00:00Z", 0, 0},
           {"2026-12-16T07:05:40Z", 1797404740, 0},
           {"2026-12-16T16:05:40+09:00", 1797404740, 0},
           {"2026-12-15T23:35:40-07:30", 1797404740, 0},
           {"2026-12-16T07:05:40.5Z", 1797404740, 500000000},
           {"2026-12-16T07:05:40.123456789Z", 1797404740, 123456789},
           {"2024-02-29T00:00:00Z", 1709164800, 0},
       }) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, unix(c.unixSeconds, c.nanos)) << c.text;
  }
}

TEST(TimeFmtTest, ParseRejects) {
  for (const char* bad : {"", "2026-12-16", "2026-12-16 07:05:40Z", "2026-12-16T07:05:40", "2026-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T07:05:40.Z",
                          "2026-12-16T07:05:40+0900", "2026-12-16T07:05:40Zjunk", "2026-12-16T07:05:40+24:00"}) {
    auto t = parseRFC3339(bad);
    ASSERT_FALSE(t) << bad;
    // The message must quote the rejected text.
    EXPECT_NE(t.error().text().find(bad), std::string::npos) << t.error().text();
  }
}

TEST(TimeFmtTest, FormatRFC3339) {
  EXPECT_EQ(formatRFC3339(unix(1797404740)), "2026-12-16T07:05:40Z");
  EXPECT_EQ(formatRFC3339(unix(1797404740), hours(9)), "2026-12-16T16:05:40+09:00");
  // 450 minutes is 7:30, so 07:05:40 moves back past midnight to 23:35:40 on the 15th.
  EXPECT_EQ(formatRFC3339(unix(1797404740), -minutes(450)), "2026-12-15T23:35:40-07:30");
  EXPECT_EQ(formatRFC3339(unix(1797404740, 500000000), minutes(0), true), "2026-12-16T07:05:40.5Z");
  // Without the third argument the half second is dropped, not rounded up to 41.
  EXPECT_EQ(formatRFC3339(unix(1797404740, 500000000)), "2026-12-16T07:05:40Z");
  EXPECT_EQ(formatRFC3339(unix(1797404740), minutes(0), true), "2026-12-16T07:05:40Z");
  // Round trip through the parser keeps the instant.
  auto t = unix(1797404740, 123456789);
  EXPECT_EQ(*parseRFC3339(formatRFC3339(t, hours(-3), true)), t);
}

TEST(TimeFmtTest, LocalFormatting) {
  // Japan's zone in the POSIX form, which both C libraries read.
  ASSERT_TRUE(setEnv("TZ", "JST-9"));
  // POSIX counts offsets westward, so "JST-9" is nine hours ahead of UTC; tzset makes the C
  // library reread TZ.
  tzset();
  EXPECT_EQ(formatLocalTimeOfDay(unix(1797404740)), "16:05:40");
  EXPECT_EQ(formatLocal(unix(1797404740), "%Y-%m-%d"), "2026-12-16");
  EXPECT_EQ(formatRFC3339Local(unix(1797404740)), "2026-12-16T16:05:40+09:00");
  EXPECT_EQ(localMidnight(unix(1797404740)), unix(1797404740 - (16 * 3600 + 5 * 60 + 40)));
  // The zone has no daylight saving, so 40 days back is exactly 40 * 86400 seconds.
  EXPECT_EQ(localMidnight(unix(1797404740), -40), unix(1797404740 - (16 * 3600 + 5 * 60 + 40) - 40 * 86400));
  ASSERT_TRUE(setEnv("TZ", std::nullopt));
  tzset();
}

}  // namespace
}  // namespace quorvel
