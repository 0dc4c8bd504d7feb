#pragma once

// The SQL of one collection cycle, taken from the exporter's own debug log of
// a cycle (plus the two statements it does not log), and that same SQL sent
// over plain libpq: the baseline the scrape benchmarks compare against, so
// both sides send the same statements in the same order.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "collector/collector.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace tessellon::bench {

struct Statement {
  std::string sql;
  std::string database;  // empty: the cycle's main connection
};

// Per-client breakdown: the one scraper statement the exporter does not log.
inline constexpr std::string_view perClientSql =
    "select client_addr, count(*) total, count(*) filter(where state<>'active') idle, count(*) "
    "filter(where state='active') active from pg_stat_activity where pid <> pg_backend_pid() "
    "group by 1;";

// The database a connection string (as the exporter logs it, password
// masked) names.
inline std::string databaseOf(std::string_view settings) {
  std::string out;
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(settings).c_str(), &err);
  for (auto* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "dbname" && o->val != nullptr) out = o->val;
  }
  PQconninfoFree(options);
  PQfreemem(err);
  return out;
}

// Runs one cycle of the collector and takes its statements from the debug
// lines "Query Database...: <sql>" and "Connection string is : <settings>",
// the latter sending the next statement over a connection to the database
// the settings name. The version query comes first.
inline std::vector<Statement> recordCycle(collector::GreenPlumCollector& collector) {
  std::vector<Statement> out{{std::string(collector::versionQuery), ""}};
  std::string nextDatabase;
  log::setLevel(log::Level::Debug);
  log::setObserver([&](log::Level level, std::string_view message, std::string_view) {
    if (level != log::Level::Debug) return;
    if (message.starts_with("Connection string is : ")) {
      nextDatabase = databaseOf(message.substr(23));
    } else if (message.starts_with("Query Database")) {
      std::string sql(message.substr(message.find(": ") + 2));
      // Should the per-client statement come to be logged, it is not sent
      // twice. (Other statements repeat: one table count per database.)
      if (sql == perClientSql && out.back().sql == perClientSql) return;
      out.push_back({std::move(sql), nextDatabase});
      nextDatabase.clear();
      if (out.back().sql.starts_with("select usename, count(*)")) {
        out.push_back({std::string(perClientSql), ""});
      }
    }
  });
  struct Discard : metrics::Sink {
    void push(metrics::Sample) override {}
  } sink;
  collector.Collect(sink);
  log::setObserver(nullptr);
  log::setLevel(log::Level::Info);
  return out;
}

// How many statements go over a connection of their own.
inline std::size_t ownConnections(const std::vector<Statement>& statements) {
  std::size_t n = 0;
  for (const auto& s : statements) n += s.database.empty() ? 0 : 1;
  return n;
}

// The baseline: a fresh connection per cycle, each statement run to its end
// and every value of every row touched. False when anything failed.
inline bool plainCycle(const std::string& dsn, const std::vector<Statement>& statements) {
  auto run = [](PGconn* conn, const std::string& sql) {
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
  };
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
