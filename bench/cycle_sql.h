#pragma once

// The SQL of one collection cycle, from the exporter's own statement
// constants, and that same SQL sent over plain libpq: the baseline the scrape
// benchmarks compare against, so both sides send the same statements in the
// same order.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "collector/cluster_state.h"
#include "collector/collector.h"
#include "collector/connections.h"
#include "collector/connections_detail.h"
#include "collector/database_size.h"
#include "collector/locks.h"
#include "collector/max_connections.h"
#include "collector/scrape.h"
#include "collector/segment.h"

namespace tessellon::bench {

struct Statement {
  std::string sql;
  std::string database;  // empty: the cycle's main connection
};

// The first column of each row the statement gives on dsn; none when it fails.
inline std::vector<std::string> firstColumn(const std::string& dsn, std::string_view sql) {
  std::vector<std::string> out;
  PGconn* conn = PQconnectdb(dsn.c_str());
  PGresult* res = PQexec(conn, std::string(sql).c_str());
  if (PQresultStatus(res) == PGRES_TUPLES_OK) {
    for (int r = 0; r < PQntuples(res); ++r) out.emplace_back(PQgetvalue(res, r, 0));
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

// The statements one cycle of the default catalogue sends on dsn, in the
// order the collector and its scrapers send them, from the exporter's own
// constants: the version query, then each enabled scraper in catalogue order
// with the SQL of the server's major version, the table count once for each
// database the size query names.
inline std::vector<Statement> cycleStatements(const std::string& dsn) {
  using namespace collector;
  const std::vector<std::string> version = firstColumn(dsn, versionQuery);
  const int ver = version.empty() ? 0 : std::atoi(version.front().c_str());
  const auto main = [](std::string_view sql) { return Statement{std::string(sql), ""}; };
  std::vector<Statement> out{
      main(versionQuery),
      // cluster state
      main(probeSql),
      main(versionSql),
      main(masterSql),
      main(standbySql),
      main(upTimeSql),
      main(syncSql),
      main(byVersion(ver, configLoadTimeSqlBelow6, configLoadTimeSql)),
      // segments
      main(byVersion(ver, segmentConfigSqlBelow6, segmentConfigSql)),
      main(segmentDiskFreeSql),
      // database sizes
      main(sizesSql),
  };
  for (const std::string& database : firstColumn(dsn, sizesSql)) {
    out.push_back({std::string(tablesCountSql), database});
  }
  for (std::string_view sql : {
           hitCacheRateSql,
           txCommitRateSql,
           byVersion(ver, locksSqlBelow6, locksSql),
           byVersion(ver, connectionsSqlBelow6, connectionsSql),
           maxConnectionsSql,
           reservedConnectionsSql,
           byVersion(ver, perUserSqlBelow6, perUserSql),
           byVersion(ver, perClientSqlBelow6, perClientSql),
       }) {
    out.push_back(main(sql));
  }
  return out;
}

// How many statements go over a connection of their own.
inline std::size_t ownConnections(const std::vector<Statement>& statements) {
  std::size_t n = 0;
  for (const auto& s : statements) n += s.database.empty() ? 0 : 1;
  return n;
}

// One statement run to its end on conn, every value of every row touched.
// False when it failed.
inline bool plainStatement(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
  std::size_t bytes = 0;
  for (int r = 0; r < PQntuples(res); ++r) {
    for (int c = 0; c < PQnfields(res); ++c)
      bytes += std::string_view(PQgetvalue(res, r, c)).size();
  }
  PQclear(res);
  benchmark::DoNotOptimize(bytes);
  return ok;
}

// The baseline: a fresh connection per cycle, each statement run to its end
// and every value of every row touched. False when anything failed.
inline bool plainCycle(const std::string& dsn, const std::vector<Statement>& statements) {
  const auto run = plainStatement;
  PGconn* main = PQconnectdb(dsn.c_str());
  bool ok = PQstatus(main) == CONNECTION_OK;
  for (const auto& s : statements) {
    if (s.database.empty()) {
      ok = run(main, s.sql) && ok;
      continue;
    }
    const char* keys[] = {"dbname", "dbname", nullptr};
    const char* values[] = {dsn.c_str(), s.database.c_str(), nullptr};
    PGconn* own = PQconnectdbParams(keys, values, 1);
    ok = PQstatus(own) == CONNECTION_OK && run(own, s.sql) && ok;
    PQfinish(own);
  }
  PQfinish(main);
  return ok;
}

}  // namespace tessellon::bench
