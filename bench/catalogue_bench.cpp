// One collection cycle of the default catalogue against plain libpq sending
// the same SQL, with some hundred extra sessions open on the server.
//
//   GPDB_DATA_SOURCE_URL=<the fixture role's URL> build/bench/catalogue_bench [cycles] [sessions]
//   2>/dev/null
//
// The SQL of a cycle is taken from the exporter's own debug log of one cycle
// (plus the two statements it does not log), so both sides send the same
// statements in the same order, over one connection, with one connection of
// its own per database for the table counts. Both sides run in this process,
// alternately, so they share the machine's noise; the figures are medians.
// Prints the wall time and client CPU per cycle of each, their ratios, and the
// resident memory after the warm-up and after the last cycle.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/catalogue.h"
#include "collector/collector.h"
#include "cycle_cost.h"
#include "platform/log/log.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"

namespace {

using namespace tessellon;
using bench::Cost;
using bench::measure;
using bench::median;
using bench::residentKiB;

struct Statement {
  std::string sql;
  std::string database;  // empty: the cycle's main connection
};

// Per-client breakdown: the one scraper statement the exporter does not log.
constexpr std::string_view perClientSql =
    "select client_addr, count(*) total, count(*) filter(where state<>'active') idle, count(*) "
    "filter(where state='active') active from pg_stat_activity where pid <> pg_backend_pid() "
    "group by 1;";

// The database a connection string (as the exporter logs it, password
// masked) names.
std::string databaseOf(std::string_view settings) {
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

// Takes the statements of one cycle from the debug lines "Query Database...:
// <sql>" and "Connection string is : <settings>", the latter sending the
// next statement over a connection to the database the settings name.
std::vector<Statement> recordCycle(collector::GreenPlumCollector& collector) {
  std::vector<Statement> out{{collector::versionQuery, ""}};
  std::string nextDatabase;
  log::setLevel(log::Level::Debug);
  log::setObserver([&](log::Level level, std::string_view message, std::string_view) {
    if (level != log::Level::Debug) return;
    if (message.starts_with("Connection string is : ")) {
      nextDatabase = databaseOf(message.substr(23));
    } else if (message.starts_with("Query Database")) {
      out.push_back({std::string(message.substr(message.find(": ") + 2)), nextDatabase});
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

// The baseline: a fresh connection per cycle, each statement run to its end
// and every value of every row touched.
bool plainCycle(const std::string& dsn, const std::vector<Statement>& statements) {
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

// The exporter's side of one request: a registry gather (the collector's
// cycle on a thread of its own, every sample checked) and the text encoding.
std::size_t servedCycle(metrics::Registry& registry, std::string& body) {
  body.clear();
  metrics::Gathered gathered = registry.gather();
  std::size_t samples = 0;
  for (const auto& family : gathered.families) {
    metrics::encode(metrics::Format::Text, family, body);
    samples += family.size();
  }
  return samples;
}

// Idle sessions and sessions inside a transaction that holds locks, so the
// activity and lock views have rows to report.
struct ExtraSessions {
  std::vector<PGconn*> conns;
  ExtraSessions(const std::string& dsn, int count) {
    for (int i = 0; i < count; ++i) {
      PGconn* c = PQconnectdb(dsn.c_str());
      if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "extra session %d: %s", i, PQerrorMessage(c));
        PQfinish(c);
        break;
      }
      if (i % 5 == 0) PQclear(PQexec(c, "begin; select count(*) from pg_class"));
      conns.push_back(c);
    }
  }
  ~ExtraSessions() {
    for (PGconn* c : conns) PQfinish(c);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("GPDB_DATA_SOURCE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "set GPDB_DATA_SOURCE_URL to the connection URL of the cluster\n");
    return 2;
  }
  const std::string dsn = url;
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int sessionCount = argc > 2 ? std::atoi(argv[2]) : 100;

  ExtraSessions extra(dsn, sessionCount);
  auto collector =
      collector::NewCollector(collector::enabledScrapers(collector::scraperCatalogue()));
  const std::vector<Statement> statements = recordCycle(*collector);
  std::size_t ownConnections = 0;
  for (const auto& s : statements) ownConnections += s.database.empty() ? 0 : 1;
  if (ownConnections == 0) {
    std::fprintf(stderr, "no per-database connection found in the exporter's log\n");
    return 1;
  }
  if (!plainCycle(dsn, statements)) {
    std::fprintf(stderr, "a statement failed on plain libpq\n");
    return 1;
  }

  constexpr int warmUp = 20;
  std::vector<double> oursWall, oursCpu, plainWall, plainCpu;
  long rssAfterWarmUp = 0;
  std::size_t samples = 0;
  metrics::Registry registry;
  if (auto err = registry.registerCollector(*collector)) {
    std::fprintf(stderr, "%s\n", err->message.c_str());
    return 1;
  }
  std::string body;
  for (int i = 0; i < warmUp + cycles; ++i) {
    std::size_t served = 0;
    const Cost ours = measure([&] { served = servedCycle(registry, body); });
    const Cost plain = measure([&] { plainCycle(dsn, statements); });
    if (i == warmUp - 1) rssAfterWarmUp = residentKiB();
    if (i < warmUp) continue;
    samples = served;
    oursWall.push_back(ours.wall);
    oursCpu.push_back(ours.cpu);
    plainWall.push_back(plain.wall);
    plainCpu.push_back(plain.cpu);
  }
  const long rssAtEnd = residentKiB();

  std::printf(
      "default catalogue, %zu extra sessions, %zu statements per cycle (%zu over a connection to "
      "their database), %d cycles\n",
      extra.conns.size(), statements.size(), ownConnections, cycles);
  std::printf("  samples served per cycle: %zu (%zu bytes of text)\n", samples, body.size());
  std::printf("  wall per cycle: ours %.3f ms, plain libpq %.3f ms, ratio %.3f (goal <= 1.05)\n",
              median(oursWall) * 1e3, median(plainWall) * 1e3,
              median(oursWall) / median(plainWall));
  std::printf("  CPU per cycle:  ours %.3f ms, plain libpq %.3f ms, ratio %.3f (goal <= 1.3)\n",
              median(oursCpu) * 1e3, median(plainCpu) * 1e3, median(oursCpu) / median(plainCpu));
  std::printf("  resident memory: %ld KiB after %d cycles, %ld KiB after %d (growth %ld KiB)\n",
              rssAfterWarmUp, warmUp, rssAtEnd, warmUp + cycles, rssAtEnd - rssAfterWarmUp);
  return 0;
}
