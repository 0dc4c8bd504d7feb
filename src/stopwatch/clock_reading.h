#pragma once

// A reading of the local wall clock together with the process's monotonic
// clock, printed the way the collector's end-of-cycle log line shows it:
// "2024-10-10 17:32:08.123456 +0800 CST m=+65.012345678".

#include <chrono>
#include <string>

namespace tessellon::stopwatch {

struct ClockReading {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  long nanosecond = 0;                     // fraction of the second, 0-999999999
  long utcOffset = 0;                      // seconds east of UTC
  std::string zone;                        // abbreviation, e.g. CST
  std::chrono::nanoseconds sinceStart{0};  // monotonic, since the process started
};

// The local time of this moment in the process's time zone.
ClockReading readClock();

// Monotonic time since the process started.
std::chrono::nanoseconds sinceProcessStart();

std::string formatClockReading(const ClockReading& reading);

}  // namespace tessellon::stopwatch
