#pragma once

// The SQL a real collection cycle sends, recorded on its way to the server by
// a proxy in front of it: what the benchmarks replay over plain libpq, taken
// from the code rather than written out beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collector/scraper.h"
#include "support/recording_proxy.h"

namespace tessellon::testing {

struct SentStatement {
  std::string sql;
  std::string database;  // empty: the cycle's main connection
  friend bool operator==(const SentStatement&, const SentStatement&) = default;
};

// The simple-protocol queries in what clients sent a PostgreSQL server, in
// the order they arrived. The first connection is the main one; a query on
// any other carries the database of that connection's start-up message.
std::vector<SentStatement> sentStatements(const std::vector<RecordingProxy::Piece>& sent);

// The statements one cycle of a collector over `scrapers` sends when it
// connects with `dsn` (any form libpq reads; the server on 127.0.0.1 at the
// port the string names), in the order it sends them. The database size
// scraper among them is replaced by one that connects through the proxy
// too. Nothing when the cycle's connection check fails.
std::optional<std::vector<SentStatement>> recordCycle(
    const std::string& dsn, const std::vector<const collector::Scraper*>& scrapers);

}  // namespace tessellon::testing
