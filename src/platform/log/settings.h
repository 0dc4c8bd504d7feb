#pragma once

// The logging settings of the command line: a level name and a log target
// URL such as logger:stderr, logger:stdout?json=true or
// logger:syslog?appname=bob&local=7.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/log/log.h"
#include "platform/log/syslog.h"

namespace tessellon::log {

// Any case of panic, fatal, error, warn, warning, info, debug, trace.
Result<Level> parseLevel(std::string_view text);

struct Format {
  enum class Target { Stderr, Stdout, Syslog };
  Target target = Target::Stderr;
  bool json = false;
  std::string appname;  // syslog only
  int local = 0;        // syslog only: facility local0..local7
};

Result<Format> parseFormat(std::string_view text);

// Parses and applies; nothing changes on failure.
MaybeError applyLevel(std::string_view text);

// Parses and applies. When the system log cannot be reached, says so on
// standard error and in the log, and returns the connection error.
MaybeError applyFormat(std::string_view text,
                       const std::vector<std::string>& syslogPaths = defaultSyslogPaths());

}  // namespace tessellon::log
