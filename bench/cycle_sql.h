#pragma once

// The SQL of one collection cycle, as a real cycle sends it, and that same
// SQL sent over plain libpq: the baseline the scrape
// benchmarks compare against, so both sides send the same statements in the
// same order.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "collector/catalogue.h"
#include "support/cycle_recording.h"

namespace tessellon::bench {

using Statement = testing::SentStatement;

// The statements one cycle of the default catalogue sends on dsn, in the
// order the collector and its scrapers send them, recorded from a real cycle
// (dsn names a server on 127.0.0.1 that takes its user over TCP). Ends the
// process when that cycle cannot connect.
inline std::vector<Statement> cycleStatements(const std::string& dsn) {
  auto recorded =
      testing::recordCycle(dsn, collector::enabledScrapers(collector::scraperCatalogue()));
  if (!recorded) {
    std::fprintf(stderr, "recording the statements of one cycle failed: no connection\n");
    std::exit(1);
  }
  return *recorded;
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
