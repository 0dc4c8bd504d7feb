/*
 * Turns the connection environment variables into start-up log lines without opening a connection.
 * connectionNotices() resolves the same string dataSourceName() builds, has
 * sql::connectionTarget() split it into parts, and words the result as notices.
 * logConnectionNotices() then sends them to the log by level.
 */
#include "collector/connection_notice.h"

#include <array>

#include "platform/log/log.h"
#include "platform/sql/sql.h"

namespace tessellon::collector {

namespace {

constexpr std::array<const char*, 5> kSplitVariables{"SQL_EXPORTER_USER", "SQL_EXPORTER_PASS",
                                                     "SQL_EXPORTER_HOST", "SQL_EXPORTER_PORT",
                                                     "SQL_EXPORTER_DB_NAME"};

// One non-empty variable is enough; a variable holding an empty string does not count as set.
bool anySplitVariable(const Environment& env) {
  for (const char* name : kSplitVariables) {
    if (!env(name).empty()) return true;
  }
  return false;
}

// Which variables the connection string comes from, as dataSourceName()
// chooses.
std::string origin(const Environment& env) {
  // The order matters: with both GPDB_DATA_SOURCE_URL and SQL_EXPORTER_HOST set, the URL is the
  // one named.
  if (!env("GPDB_DATA_SOURCE_URL").empty()) return "GPDB_DATA_SOURCE_URL";
  if (anySplitVariable(env)) return "the SQL_EXPORTER_* variables";
  return "libpq's defaults (neither GPDB_DATA_SOURCE_URL nor any SQL_EXPORTER_* is set)";
}

std::string shown(const std::string& value, const char* whenEmpty) {
  return value.empty() ? whenEmpty : value;
}

}  // namespace

std::vector<Notice> connectionNotices(const Environment& env) {
  std::vector<Notice> out;
  if (!env("DATA_SOURCE_NAME").empty() && env("GPDB_DATA_SOURCE_URL").empty() &&
      !anySplitVariable(env)) {
    // No return here: the target notice still follows, and its origin is then libpq's defaults.
    out.push_back({Notice::Level::Warning,
                   "DATA_SOURCE_NAME is set but not read by Tessellon: put the connection string "
                   "in GPDB_DATA_SOURCE_URL"});
  }
  const std::string from = origin(env);
  const Result<sql::ConnectionTarget> target = sql::connectionTarget(dataSourceName(env));
  if (target.error) {
    out.push_back(
        {Notice::Level::Warning, "the connection string from " + from +
                                     " cannot be used as it stands: " + target.error->message});
    // Without a parsed target there are no parts to show, so the warning takes the place of the
    // Info line.
    return out;
  }
  const sql::ConnectionTarget& t = target.value;
  // An empty host with port 5432 reads "host=(libpq's Unix socket) port=5432"; service is added
  // only when present.
  std::string where = "host=" + shown(t.host, "(libpq's Unix socket)") +
                      " port=" + shown(t.port, "(none)") + " dbname=" + shown(t.dbname, "(none)") +
                      " user=" + shown(t.user, "(none)");
  if (!t.service.empty()) where += " service=" + t.service;
  out.push_back({Notice::Level::Info, "scrapes will connect to " + where + " (settings from " +
                                          from + "; not tried at start-up)"});
  return out;
}

void logConnectionNotices(const Environment& env) {
  for (const Notice& notice : connectionNotices(env)) {
    if (notice.level == Notice::Level::Warning) {
      log::warn(notice.message);
    } else {
      log::info(notice.message);
    }
  }
}

}  // namespace tessellon::collector
