// One collection cycle of the default catalogue against plain libpq sending
// the same SQL, with some hundred extra sessions open on the server.
//
//   TESSELLON_TEST_CLUSTER=<DIR/cluster.env> build/bench/catalogue_bench [cycles] [sessions]
//   2>/dev/null
//
// reaches the Greenplum 6 fixture role of a cluster of scripts/test-cluster;
// GPDB_DATA_SOURCE_URL, when set, names another server instead.
//
// The SQL of a cycle comes from the exporter's own statement constants, so
// both sides send the same statements in the same order, over one connection, with one connection
// of its own per database for the table counts. Both sides run in this process, alternately, so
// they share the machine's noise; the figures are medians. Prints the wall time and client CPU per
// cycle of each, their ratios, and the resident memory after the warm-up and after the last cycle.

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
#include "cycle_sql.h"
#include "platform/log/log.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"
#include "served_cycle.h"
#include "support/connection_sources.h"
#include "support/test_cluster.h"

namespace {

using namespace tessellon;
using bench::Cost;
using bench::cycleStatements;
using bench::measure;
using bench::median;
using bench::ownConnections;
using bench::plainCycle;
using bench::residentKiB;
using bench::servedCycle;
using bench::Statement;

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
  std::string dsn;
  if (const char* url = std::getenv("GPDB_DATA_SOURCE_URL"); url != nullptr && *url != '\0') {
    dsn = url;
  } else if (const char* env = std::getenv("TESSELLON_TEST_CLUSTER"); env != nullptr && *env) {
    dsn = testing::url(testing::Gp::V6);
  } else {
    std::fprintf(stderr,
                 "set GPDB_DATA_SOURCE_URL to the connection URL of the cluster, or "
                 "TESSELLON_TEST_CLUSTER to the cluster.env of scripts/test-cluster\n");
    return 2;
  }
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int sessionCount = argc > 2 ? std::atoi(argv[2]) : 100;

  ExtraSessions extra(dsn, sessionCount);
  const collector::ConnectionSource source = testing::fixedSource(dsn);
  const collector::databaseSizeScraper databaseSize(source);
  auto collector = collector::NewCollector(
      testing::withDatabaseSize(collector::enabledScrapers(collector::scraperCatalogue()),
                                databaseSize),
      source);
  const std::vector<Statement> statements = cycleStatements(dsn);
  const std::size_t perDatabase = ownConnections(statements);
  if (perDatabase == 0) {
    std::fprintf(stderr, "the size query names no database\n");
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
      extra.conns.size(), statements.size(), perDatabase, cycles);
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
