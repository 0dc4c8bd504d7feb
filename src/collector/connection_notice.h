#pragma once

// What start-up says of the database connection the first scrape will make,
// from the environment as a cycle reads it, without connecting.

#include <string>
#include <vector>

#include "collector/dsn.h"

namespace tessellon::collector {

struct Notice {
  enum class Level { Info, Warning } level;
  std::string message;
};

// The lines to log: a warning when DATA_SOURCE_NAME is set where no variable
// the exporter reads is; then where it will connect (host, port, database,
// user, never the password), or a warning saying why that cannot be known.
std::vector<Notice> connectionNotices(const Environment& env = processEnvironment);

// Logs connectionNotices().
void logConnectionNotices(const Environment& env = processEnvironment);

}  // namespace tessellon::collector
