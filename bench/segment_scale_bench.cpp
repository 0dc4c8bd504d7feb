// The segment scraper on a cluster of 10,000 segments (30,000 samples and a
// few disk free ones per cycle), served as a request serves it: registry
// gather (checks, sorting) and text encoding. Compared, in the same run and
// alternately so both share the machine's noise, with plain libpq sending the
// same two statements over one connection and touching every value of every
// row. Both keep their one connection open across cycles.
//
//   TESSELLON_TEST_CLUSTER=<dir>/cluster.env build/bench/segment_scale_bench [cycles]
//
// The cluster is the one scripts/test-cluster starts; the bench makes a
// database of its own with the fixture and 10,000 segment rows, and drops it
// at the end. Prints medians of wall time and client CPU per cycle, their
// ratio, CPU per served sample, and the growth of the peak resident memory
// over the exporter's cycles per sample.

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "collector/segment.h"
#include "cycle_cost.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/registry.h"
#include "platform/sql/sql.h"
#include "support/test_cluster.h"

namespace {

using namespace tessellon;
using bench::Cost;
using bench::measure;
using bench::median;

constexpr const char* database = "tessellon_segment_scale";
constexpr int segments = 10000;

std::map<std::string, std::string> readEnvFile(const char* path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

bool exec(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s\n", PQresultErrorMessage(res));
  PQclear(res);
  return ok;
}

// The fixture in a database of its own, its segment configuration replaced by
// `segments` rows on 500 hosts.
bool makeDatabase(const std::string& super, const std::string& fixtureDir) {
  PGconn* admin = PQconnectdb((super + " dbname=postgres").c_str());
  bool ok = PQstatus(admin) == CONNECTION_OK &&
            exec(admin, std::string("DROP DATABASE IF EXISTS ") + database + " WITH (FORCE)") &&
            exec(admin, std::string("CREATE DATABASE ") + database);
  PQfinish(admin);
  if (!ok) return false;
  std::ifstream file(fixtureDir + "/greenplum.sql");
  std::stringstream fixture;
  fixture << file.rdbuf();
  PGconn* conn = PQconnectdb((super + " dbname=" + database).c_str());
  ok = PQstatus(conn) == CONNECTION_OK && exec(conn, fixture.str()) &&
       exec(conn,
            "TRUNCATE gp_segment_configuration; INSERT INTO gp_segment_configuration SELECT i, "
            "i / 2 - 1, CASE WHEN i % 2 = 0 THEN 'p' ELSE 'm' END, CASE WHEN i % 2 = 0 THEN 'p' "
            "ELSE 'm' END, 's', 'u', 6000 + i % 20, 'sdw' || (i % 500), 'sdw' || (i % 500) || "
            "'-1', '/data/primary/gpseg' || (i / 2 - 1) FROM generate_series(1, " +
                std::to_string(segments) + ") i; ANALYZE gp_segment_configuration");
  PQfinish(conn);
  return ok;
}

void dropDatabase(const std::string& super) {
  PGconn* admin = PQconnectdb((super + " dbname=postgres").c_str());
  if (PQstatus(admin) == CONNECTION_OK) {
    exec(admin, std::string("DROP DATABASE IF EXISTS ") + database + " WITH (FORCE)");
  }
  PQfinish(admin);
}

// The baseline: both statements on one open connection, every value touched.
std::size_t plainCycle(PGconn* conn) {
  static const std::string statements[] = {
      "select dbid,content,role,preferred_role,mode,status,port,hostname,address,datadir from "
      "gp_segment_configuration;",
      "SELECT dfhostname as segment_hostname,min(dfspace)/(1024*1024) as segment_disk_free_gb "
      "from gp_toolkit.gp_disk_free GROUP BY dfhostname;"};
  std::size_t bytes = 0;
  for (const auto& sql : statements) {
    PGresult* res = PQexec(conn, sql.c_str());
    for (int r = 0; r < PQntuples(res); ++r) {
      for (int c = 0; c < PQnfields(res); ++c)
        bytes += std::string_view(PQgetvalue(res, r, c)).size();
    }
    PQclear(res);
  }
  return bytes;
}

// The segment scraper alone as the registry's collector.
struct SegmentCollector : metrics::Collector {
  sql::Handle* db = nullptr;
  void Describe(std::vector<const metrics::Desc*>&) const override {}
  void Collect(metrics::Sink& sink) override {
    (void)collector::segmentScraper().Scrape(*db, sink, 6);
  }
};

// A served scrape: gather, then the text body. Returns the samples served.
std::size_t exporterCycle(metrics::Registry& registry, std::string& body) {
  metrics::Gathered gathered = registry.gather();
  body.clear();
  std::size_t samples = 0;
  for (const auto& family : gathered.families) {
    metrics::encode(metrics::Format::Text, family, body);
    samples += family.size();
  }
  return samples;
}

// The scraper's own share: its rows turned into samples, nothing gathered.
struct DiscardingSink : metrics::Sink {
  void push(metrics::Sample) override {}
};

// Peak resident memory of the process so far (the shared helpers give the
// current figure only).
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* envFile = std::getenv("TESSELLON_TEST_CLUSTER");
  if (envFile == nullptr || *envFile == '\0') {
    std::fprintf(stderr, "set TESSELLON_TEST_CLUSTER to the cluster.env of scripts/test-cluster\n");
    return 2;
  }
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 30;
  auto env = readEnvFile(envFile);
  // A later dbname in the string wins, so the database is appended where needed.
  const std::string super = testing::superConninfo();
  if (!makeDatabase(super, env["FIXTURE_DIR"])) return 1;
  // The fixture's v6 monitoring role over TCP.
  const std::string dsn = testing::conninfo(testing::Gp::V6, database);

  auto handle = sql::Handle::open(dsn);
  SegmentCollector segmentCollector;
  segmentCollector.db = handle.get();
  metrics::Registry registry;
  (void)registry.registerCollector(segmentCollector);
  std::string body;

  // Memory first, before the baseline's whole results raise the peak.
  const long peakBefore = peakResidentKiB();
  std::size_t samples = 0;
  for (int i = 0; i < 3; ++i) samples = exporterCycle(registry, body);
  const long peakAfter = peakResidentKiB();
  // The body is part of the answer, not of the scrape: count it apart.
  const double bodyKiB = static_cast<double>(body.capacity()) / 1024;

  PGconn* plain = PQconnectdb(dsn.c_str());
  if (PQstatus(plain) != CONNECTION_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(plain));
    return 1;
  }
  std::vector<double> oursWall, oursCpu, plainWall, plainCpu, scrapeWall, scrapeCpu;
  for (int i = 0; i < cycles; ++i) {
    DiscardingSink discard;
    const Cost scrape =
        measure([&] { (void)collector::segmentScraper().Scrape(*handle, discard, 6); });
    scrapeWall.push_back(scrape.wall);
    scrapeCpu.push_back(scrape.cpu);
    const Cost ours = measure([&] { exporterCycle(registry, body); });
    const Cost base = measure([&] { plainCycle(plain); });
    oursWall.push_back(ours.wall);
    oursCpu.push_back(ours.cpu);
    plainWall.push_back(base.wall);
    plainCpu.push_back(base.cpu);
  }
  PQfinish(plain);
  handle->close();
  dropDatabase(super);

  const double perSampleCpuUs = median(oursCpu) / static_cast<double>(samples) * 1e6;
  std::printf("segment scraper, %d segments, %zu samples served per cycle, %d cycles\n", segments,
              samples, cycles);
  std::printf("  wall per cycle: ours %.2f ms, plain libpq %.2f ms, ratio %.3f (goal <= 1.1)\n",
              median(oursWall) * 1e3, median(plainWall) * 1e3,
              median(oursWall) / median(plainWall));
  std::printf(
      "  client CPU per cycle: ours %.2f ms, plain libpq %.2f ms; ours %.3f us per sample "
      "(goal <= 1)\n",
      median(oursCpu) * 1e3, median(plainCpu) * 1e3, perSampleCpuUs);
  std::printf(
      "  of which the scraper alone (samples built, not gathered): wall %.2f ms, CPU "
      "%.2f ms\n",
      median(scrapeWall) * 1e3, median(scrapeCpu) * 1e3);
  std::printf(
      "  peak resident memory: %ld KiB before, %ld KiB after the exporter's cycles: "
      "%.0f bytes per sample (goal <= 200), of which the text body %.0f\n",
      peakBefore, peakAfter,
      static_cast<double>(peakAfter - peakBefore) * 1024 / static_cast<double>(samples),
      bodyKiB * 1024 / static_cast<double>(samples));
  return 0;
}
