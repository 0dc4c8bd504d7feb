#include "stopwatch/clock_reading.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tessellon::stopwatch {
namespace {

using std::chrono::nanoseconds;

TEST(ClockReadingFormat, PrintsDateTimeOffsetZoneAndMonotonicSeconds) {
  // Plain fields, not a ClockReading: a table of std::string members makes
  // GCC 12 at -O3 warn falsely of an uninitialised string in its cleanup.
  struct Case {
    int year, month, day, hour, minute, second;
    long nanosecond, utcOffset;
    const char* zone;
    nanoseconds sinceStart;
    const char* want;
  };
  const Case cases[]{
      {2024, 10, 10, 17, 32, 8, 123'456'000, 8 * 3600, "CST", nanoseconds(65'012'345'678),
       "2024-10-10 17:32:08.123456 +0800 CST m=+65.012345678"},
      // No fraction at all when the second is whole.
      {2024, 1, 2, 3, 4, 5, 0, 0, "UTC", nanoseconds(0),
       "2024-01-02 03:04:05 +0000 UTC m=+0.000000000"},
      // All nine digits when they are needed; trailing zeros dropped otherwise.
      {2023, 12, 31, 23, 59, 59, 999'999'999, -5 * 3600, "EST", nanoseconds(1),
       "2023-12-31 23:59:59.999999999 -0500 EST m=+0.000000001"},
      {2023, 6, 1, 0, 0, 0, 100'000'000, -(3 * 3600 + 30 * 60), "NDT",
       nanoseconds(3'600'000'000'000), "2023-06-01 00:00:00.1 -0330 NDT m=+3600.000000000"},
      {2023, 6, 1, 0, 0, 0, 50, 5 * 3600 + 45 * 60, "+0545", nanoseconds(12'000'000'001),
       "2023-06-01 00:00:00.00000005 +0545 +0545 m=+12.000000001"},
  };
  for (const auto& c : cases) {
    const ClockReading reading{c.year,   c.month,      c.day,       c.hour, c.minute,
                               c.second, c.nanosecond, c.utcOffset, c.zone, c.sinceStart};
    EXPECT_EQ(formatClockReading(reading), c.want);
  }
}

TEST(ClockReadingFormat, ReadingOfNowHasTheShape) {
  const std::string text = formatClockReading(readClock());
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})")))
      << text;
}

}  // namespace
}  // namespace tessellon::stopwatch
