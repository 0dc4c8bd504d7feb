/*
 * Reports the connections left to ordinary roles as one unlabelled gauge: the server's limit less
 * the slots it reserves for superusers. Both settings are read with SHOW, one after the other on
 * the same handle, and subtracted here.
 */
#include "collector/max_connections.h"

#include <string>

#include "collector/scrape.h"
#include "platform/log/log.h"

namespace tessellon::collector {

// frozen: see docs/compatibility.md
const metrics::Desc maxConnDesc("greenplum", "cluster", "max_connections",
                                "Max connection of greenPlum cluster");

constexpr std::string_view maxConnectionsSql = "show max_connections";
constexpr std::string_view reservedConnectionsSql = "show superuser_reserved_connections";

Result<double> showConnections(sql::Handle& db, std::string_view statement) {
  // The default policy reports nothing itself, so a failure shows only in the returned error,
  // which the caller has to log or pass on.
  return queryValue<double>(db, {.sql = statement}, std::string(statement) + " not found");
}

MaybeError reportMaxConnections(sql::Handle& db, metrics::Sink& sink, std::string_view maxStatement,
                                std::string_view reservedStatement) {
  const Result<double> maxConn = showConnections(db, maxStatement);
  if (maxConn.error) return maxConn.error;
  // Without the reserved count the full limit is still worth reporting.
  const Result<double> reserved = showConnections(db, reservedStatement);
  if (reserved.error) log::warn(reserved.error->message);
  // After a failed second read queryValue has already set its value to 0, so no branch is needed:
  // 250 and 3 give 247, 250 and a failure give 250.
  emit(sink, maxConnDesc, maxConn.value - reserved.value);
  return std::nullopt;
}

MaybeError maxConnScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int) const {
  return reportMaxConnections(db, sink, maxConnectionsSql, reservedConnectionsSql);
}

std::span<const metrics::Desc* const> maxConnScraper::Families() const {
  static const metrics::Desc* const families[] = {&maxConnDesc};
  return families;
}

}  // namespace tessellon::collector
