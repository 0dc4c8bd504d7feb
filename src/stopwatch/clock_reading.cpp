#include "stopwatch/clock_reading.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tessellon::stopwatch {

namespace {

using Steady = std::chrono::steady_clock;

// Read while the program loads, so the monotonic reading counts from (about)
// the start of the process rather than from the first log line.
const Steady::time_point processStart = Steady::now();

}  // namespace

std::chrono::nanoseconds sinceProcessStart() {
  return Steady::now() - processStart;
}

ClockReading readClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  ClockReading reading;
  reading.sinceStart = sinceProcessStart();
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  reading.year = local.tm_year + 1900;
  reading.month = local.tm_mon + 1;
  reading.day = local.tm_mday;
  reading.hour = local.tm_hour;
  reading.minute = local.tm_min;
  reading.second = local.tm_sec;
  reading.nanosecond = now.tv_nsec;
  reading.utcOffset = local.tm_gmtoff;
  reading.zone = local.tm_zone ? local.tm_zone : "";
  return reading;
}

std::string formatClockReading(const ClockReading& r) {
  char buf[96];
  std::string out;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", r.year, r.month, r.day, r.hour,
                r.minute, r.second);
  out += buf;
  if (r.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", r.nanosecond);
    std::string fraction = buf;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  const long offsetMinutes = std::labs(r.utcOffset) / 60;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", r.utcOffset < 0 ? '-' : '+', offsetMinutes / 60,
                offsetMinutes % 60);
  out += buf;
  out += r.zone;
  const long long nanos = r.sinceStart.count();
  std::snprintf(buf, sizeof buf, " m=%c%lld.%09lld", nanos < 0 ? '-' : '+',
                std::llabs(nanos) / 1'000'000'000, std::llabs(nanos) % 1'000'000'000);
  out += buf;
  return out;
}

}  // namespace tessellon::stopwatch
