#pragma once

// The three line forms of a log entry. Pure functions of the entry, so the
// clock and the time zone are whatever the caller puts in.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace tessellon::log {

// A wall-clock second together with the local offset from UTC at that time.
struct LocalTime {
  std::time_t seconds = 0;
  long utcOffsetSeconds = 0;
};

LocalTime localNow();

struct Entry {
  Level level = Level::Info;
  std::string_view message;
  std::string_view source;  // "file.cpp:12"
  LocalTime time;
  std::int64_t secondsSinceStart = 0;  // terminal form only
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view levelName(Level level);

// 2024-05-01T12:30:00Z or 2024-05-01T14:30:00+02:00.
std::string rfc3339(LocalTime time);

// A value of the text form: bare when made only of letters, digits and
// - . _ / @ ^ +, otherwise quoted.
std::string textValue(std::string_view value);

// Each returns one whole line, ended by a line break.
std::string formatText(const Entry& entry);
std::string formatTerminal(const Entry& entry);
std::string formatJson(const Entry& entry);

// "file.cpp:12" from the full path of the calling file and the line.
std::string sourceOf(std::string_view file, std::uint_least32_t line);

}  // namespace tessellon::log
