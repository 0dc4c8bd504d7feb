#pragma once

// The process-wide levelled logger. Every entry is one line, written whole
// under a lock, carrying its message and the field `source` (base name of the
// calling file and the line of the call).

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessellon::log {

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// True when entries of this level are written; lets callers skip building
// expensive messages.
bool enabled(Level level);

void write(Level level, std::string_view message,
           std::source_location where = std::source_location::current());

inline void error(std::string_view message,
                  std::source_location where = std::source_location::current()) {
  write(Level::Error, message, where);
}
inline void warn(std::string_view message,
                 std::source_location where = std::source_location::current()) {
  write(Level::Warn, message, where);
}
inline void info(std::string_view message,
                 std::source_location where = std::source_location::current()) {
  write(Level::Info, message, where);
}
inline void debug(std::string_view message,
                  std::source_location where = std::source_location::current()) {
  write(Level::Debug, message, where);
}

// %q: the text in double quotes with backslash escapes.
std::string quote(std::string_view text);
// The same, appended to out.
void appendQuoted(std::string& out, std::string_view text);

// The minimum level written (default Info).
void setLevel(Level level);

// For tests: while set, every entry at or above the level goes to the
// observer instead of the configured target. Pass nullptr to restore.
using Observer =
    std::function<void(Level level, std::string_view message, std::string_view source)>;
void setObserver(Observer observer);

}  // namespace tessellon::log
