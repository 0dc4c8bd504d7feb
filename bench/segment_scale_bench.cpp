// Cost at scale, as Prometheus scrapes: the real binary with its default
// catalogue answering GET /metrics on a cluster of 10,000 segments on 1,000
// hosts (gp_toolkit.gp_disk_free with 9,998 rows), as text and with
// Accept-Encoding: gzip, and on the default fixture as text. Each beside plain
// libpq sending the same cycle's SQL over the same connections (a fresh one
// per cycle, one of its own per database for the table counts) and touching
// every value, in interleaved rounds of the same run, so the ratios share the
// machine's noise.
//
//   TESSELLON_TEST_CLUSTER=<dir>/cluster.env build/bench/segment_scale_bench [cycles]
//   [rounds] [--tcp] [--in-process]
//
// Both sides reach the fixture's v6 role over the cluster's unix socket, where
// logging in costs nothing, so the ratios show what the exporter adds to the
// database work; with --tcp over loopback TCP with the role's password, where
// each of the cycle's connections also pays the SCRAM exchange on both sides.
//
// The cluster is the one scripts/test-cluster starts; the bench makes a
// database of its own with the fixture and the large tables, and drops it at
// the end. The binary is $TESSELLON_BINARY, else the tessellon beside bench/.
// Prints, per scrape, wall time and the binary's CPU per cycle beside plain
// libpq's and their ratios; the peak resident memory of the binary serving
// text at scale; and, measured in this process, where the time goes: the
// segment scraper alone, its samples gathered and encoded, and the
// compression of the real body by zlib and libdeflate at several levels.
// With --in-process only the measurements in this process are made, no binary
// is started: what a profiler looks at (under callgrind, count only the calls
// of interest, e.g. --toggle-collect='tessellon::metrics::Registry::gatherFor*').

#include <libdeflate.h>
#include <libpq-fe.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "collector/catalogue.h"
#include "collector/collector.h"
#include "collector/segment.h"
#include "cycle_cost.h"
#include "cycle_sql.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/gzip.h"
#include "platform/metrics/registry.h"
#include "platform/sql/sql.h"
#include "served_binary.h"
#include "served_cycle.h"
#include "support/test_cluster.h"

namespace {

using namespace tessellon;
using bench::Cost;
using bench::giveUp;
using bench::measure;
using bench::median;
using bench::Statement;

constexpr const char* database = "tessellon_segment_scale";
constexpr int segments = 10000;
constexpr int hosts = 1000;
constexpr int diskFreeRows = 9998;

bool exec(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s\n", PQresultErrorMessage(res));
  PQclear(res);
  return ok;
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The fixture in a database of its own, its segment configuration replaced by
// `segments` rows and its disk free view by `diskFreeRows`, both on `hosts`.
bool makeDatabase(const std::string& super) {
  PGconn* admin = PQconnectdb(super.c_str());
  bool ok = PQstatus(admin) == CONNECTION_OK &&
            exec(admin, std::string("DROP DATABASE IF EXISTS ") + database + " WITH (FORCE)") &&
            exec(admin, std::string("CREATE DATABASE ") + database);
  PQfinish(admin);
  if (!ok) return false;
  const char* env = std::getenv("TESSELLON_TEST_CLUSTER");
  std::string fixtureDir;
  for (std::istringstream lines(fileText(env)); std::getline(lines, fixtureDir);) {
    if (fixtureDir.starts_with("FIXTURE_DIR=")) break;
  }
  fixtureDir = fixtureDir.substr(fixtureDir.find('=') + 1);
  const std::string n = std::to_string(segments), h = std::to_string(hosts);
  PGconn* conn = PQconnectdb(testing::superConninfo(database).c_str());
  ok = PQstatus(conn) == CONNECTION_OK && exec(conn, fileText(fixtureDir + "/greenplum.sql")) &&
       exec(conn,
            "TRUNCATE gp_segment_configuration; INSERT INTO gp_segment_configuration SELECT i, "
            "i / 2 - 1, CASE WHEN i % 2 = 0 THEN 'p' ELSE 'm' END, CASE WHEN i % 2 = 0 THEN 'p' "
            "ELSE 'm' END, 's', 'u', 6000 + i % 20, 'sdw' || (i % " +
                h + "), 'sdw' || (i % " + h +
                ") || '-1', '/data/primary/gpseg' || (i / 2 - 1) FROM generate_series(1, " + n +
                ") i; ANALYZE gp_segment_configuration") &&
       exec(conn,
            "TRUNCATE gp_toolkit.gp_disk_free_rows; INSERT INTO gp_toolkit.gp_disk_free_rows "
            "SELECT i, "
            "'sdw' || (i % " +
                h +
                "), '/dev/sd' || chr(98 + i % 3) || '1', 400000000 + i * 1000 FROM "
                "generate_series(0, " +
                std::to_string(diskFreeRows - 1) + ") i; ANALYZE gp_toolkit.gp_disk_free_rows");
  PQfinish(conn);
  return ok;
}

void dropDatabase(const std::string& super) {
  PGconn* admin = PQconnectdb(super.c_str());
  if (PQstatus(admin) == CONNECTION_OK) {
    exec(admin, std::string("DROP DATABASE IF EXISTS ") + database + " WITH (FORCE)");
  }
  PQfinish(admin);
}

// The fixture's v6 monitoring role, over TCP with its password or over the
// unix socket.
std::string monitoringRole(const std::string& db, bool tcp) {
  if (tcp) return testing::conninfo(testing::Gp::V6, db) + " sslmode=disable";
  const testing::ClusterInfo& c = testing::cluster();
  return "host='" + c.socketDir + "' port=" + std::to_string(c.port) + " user='" +
         testing::role(testing::Gp::V6) + "' dbname=" + db;
}

// The SQL one cycle of the default catalogue sends on the database, recorded
// over TCP (the proxy that records it is a TCP one), and checked on the
// connection string the scrapes use.
std::vector<Statement> cycleSql(const std::string& db, const std::string& dsn) {
  auto statements = bench::cycleStatements(monitoringRole(db, true));
  if (!bench::plainCycle(dsn, statements)) giveUp("a statement failed on plain libpq");
  return statements;
}

// The lines of the segment families: fixed values, the same in every cycle.
std::string segmentLines(const std::string& body) {
  std::string out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("greenplum_node_segment_")) out += line + '\n';
  }
  return out;
}

// One kind of scrape measured against its plain libpq cycle.
struct Scrape {
  std::string name;
  bench::ServedBinary* binary;
  std::vector<std::string> headers;
  std::string dsn;
  const std::vector<Statement>* statements;
  Cost ours, plain;
  double wallGoal, cpuGoal;
};

// The segment scraper alone as the registry's collector.
struct SegmentCollector : metrics::Collector {
  sql::Handle* db = nullptr;
  void Describe(std::vector<const metrics::Desc*>&) const override {}
  void Collect(metrics::Sink& sink) override {
    (void)collector::segmentScraper().Scrape(*db, sink, 6);
  }
};

// The candidates for compressing the body, each one whole gzip member.
std::size_t zlibGzip(const std::string& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::unique_ptr<char[]> out(new char[deflateBound(&z, data.size())]);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.get());
  z.avail_out = static_cast<uInt>(deflateBound(&z, data.size()));
  deflate(&z, Z_FINISH);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

std::size_t libdeflateGzip(const std::string& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  const std::size_t bound = libdeflate_gzip_compress_bound(c, data.size());
  std::unique_ptr<char[]> out(new char[bound]);
  const std::size_t size = libdeflate_gzip_compress(c, data.data(), data.size(), out.get(), bound);
  libdeflate_free_compressor(c);
  return size;
}

// CPU and output size of each candidate on the body, medians of `runs`.
void compareCompression(const std::string& body, int runs) {
  struct Candidate {
    std::string name;
    std::function<std::size_t()> run;
  };
  std::vector<Candidate> candidates{
      {"exporter (metrics::gzip)", [&] { return metrics::gzip(body).size(); }}};
  for (int level : {1, 6, 9}) {
    candidates.push_back(
        {"zlib level " + std::to_string(level), [&body, level] { return zlibGzip(body, level); }});
  }
  for (int level : {1, 2, 4, 6, 9}) {
    candidates.push_back({"libdeflate level " + std::to_string(level),
                          [&body, level] { return libdeflateGzip(body, level); }});
  }
  std::printf("  compression of the text body (%zu bytes), in this process, CPU per body:\n",
              body.size());
  for (const Candidate& c : candidates) {
    std::vector<double> cpu;
    std::size_t size = 0;
    for (int i = 0; i < runs; ++i) cpu.push_back(measure([&] { size = c.run(); }).cpu);
    std::printf("    %-26s %7.2f ms %8zu bytes (%.2f%%)\n", c.name.c_str(), median(cpu) * 1e3, size,
                100.0 * static_cast<double>(size) / static_cast<double>(body.size()));
  }
}

// CPU per cycle in this process, medians: the segment scraper's two
// statements over plain libpq, the scraper alone (its rows turned into
// samples, nothing gathered), the scraper as a registry's collector gathered,
// and gathered and encoded as text.
struct InProcess {
  double plain = 0, scraper = 0, gathered = 0, served = 0;
};

InProcess measureInProcess(const std::string& dsn, int cycles) {
  auto handle = sql::Handle::open(dsn);
  SegmentCollector segmentCollector;
  segmentCollector.db = handle.get();
  metrics::Registry registry;
  (void)registry.registerCollector(segmentCollector);
  const std::vector<Statement> segmentSql{{std::string(collector::segmentConfigSql), ""},
                                          {std::string(collector::segmentDiskFreeSql), ""}};
  PGconn* plain = PQconnectdb(dsn.c_str());
  std::vector<double> plainCpu, scraperCpu, gatheredCpu, servedCpu;
  std::string body;
  for (int i = 0; i < cycles; ++i) {
    plainCpu.push_back(measure([&] {
                         for (const Statement& s : segmentSql) bench::plainStatement(plain, s.sql);
                       }).cpu);
    bench::DiscardingSink discard;
    scraperCpu.push_back(
        measure([&] { (void)collector::segmentScraper().Scrape(*handle, discard, 6); }).cpu);
    gatheredCpu.push_back(measure([&] { benchmark::DoNotOptimize(registry.gather()); }).cpu);
    servedCpu.push_back(measure([&] { bench::servedCycle(registry, body); }).cpu);
  }
  PQfinish(plain);
  handle->close();
  return {median(plainCpu) * 1e3, median(scraperCpu) * 1e3, median(gatheredCpu) * 1e3,
          median(servedCpu) * 1e3};
}

void printInProcess(const InProcess& p) {
  std::printf(
      "  in this process, CPU per cycle: the segment statements on plain libpq %.2f ms; segment "
      "scraper alone %.2f ms; gathered %.2f ms; gathered and encoded as text %.2f ms\n",
      p.plain, p.scraper, p.gathered, p.served);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* env = std::getenv("TESSELLON_TEST_CLUSTER"); env == nullptr || *env == '\0') {
    std::fprintf(stderr, "set TESSELLON_TEST_CLUSTER to the cluster.env of scripts/test-cluster\n");
    return 2;
  }
  std::vector<int> numbers;
  bool tcp = false, inProcessOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--tcp") {
      tcp = true;
    } else if (std::string_view(argv[i]) == "--in-process") {
      inProcessOnly = true;
    } else {
      numbers.push_back(std::atoi(argv[i]));
    }
  }
  const int cycles = !numbers.empty() ? numbers[0] : 30;
  const int rounds = numbers.size() > 1 ? numbers[1] : 5;
  if (cycles < 1 || rounds < 1 || cycles % rounds != 0) {
    giveUp("cycles must be a positive multiple of rounds");
  }
  const int perRound = cycles / rounds;
  const std::string super = testing::superConninfo();
  if (!makeDatabase(super)) giveUp("cannot make the database " + std::string(database));
  const std::string scaleDsn = monitoringRole(database, tcp);
  const std::string fixtureDsn = monitoringRole("postgres", tcp);
  if (inProcessOnly) {
    const InProcess costs = measureInProcess(scaleDsn, cycles);
    dropDatabase(super);
    printInProcess(costs);
    return 0;
  }
  const std::vector<Statement> scaleSql = cycleSql(database, scaleDsn);
  const std::vector<Statement> fixtureSql = cycleSql("postgres", fixtureDsn);

  const std::string binaryPath = bench::defaultBinary(argv[0]);
  bench::ServedBinary fixtureBinary(binaryPath, fixtureDsn);
  bench::ServedBinary textBinary(binaryPath, scaleDsn);
  bench::ServedBinary gzipBinary(binaryPath, scaleDsn);
  const long textRssIdle = textBinary.statusKiB("VmRSS");
  const std::vector<std::string> gzip{"Accept-Encoding: gzip"};

  std::vector<Scrape> scrapes{
      {"default fixture, text", &fixtureBinary, {}, fixtureDsn, &fixtureSql, {}, {}, 1.05, 1.3},
      {"10,000 segments, text", &textBinary, {}, scaleDsn, &scaleSql, {}, {}, 1.15, 2.0},
      {"10,000 segments, gzip", &gzipBinary, gzip, scaleDsn, &scaleSql, {}, {}, 1.3, 3.0},
  };

  // Warm-up, and the answers checked: the gzip body decodes to the same
  // segment lines as the text body.
  const std::string text = textBinary.scrape().body;
  const testing::HttpReply packed = gzipBinary.scrape(gzip);
  if (packed.header("Content-Encoding") != "gzip") giveUp("the gzip answer is not gzip-encoded");
  if (segmentLines(packed.body) != segmentLines(text) || segmentLines(text).empty()) {
    giveUp("the gzip answer decodes to other segment lines than the text answer");
  }
  fixtureBinary.scrape();
  for (const Scrape& s : scrapes) bench::plainCycle(s.dsn, *s.statements);

  for (int round = 0; round < rounds; ++round) {
    for (Scrape& s : scrapes) {
      s.ours += s.binary->measure(perRound, s.headers);
      s.plain += measure([&] {
        for (int i = 0; i < perRound; ++i) bench::plainCycle(s.dsn, *s.statements);
      });
    }
  }
  const long textPeak = textBinary.statusKiB("VmHWM");
  const long textRss = textBinary.statusKiB("VmRSS");
  const long gzipPeak = gzipBinary.statusKiB("VmHWM");
  const InProcess costs = measureInProcess(scaleDsn, cycles);

  dropDatabase(super);

  std::printf("segment scale: %d segments and %d disk free rows on %d hosts; %d cycles per row\n",
              segments, diskFreeRows, hosts, cycles);
  std::printf(
      "  in %d interleaved rounds over %s; the default catalogue sends %zu statements at "
      "scale\n",
      rounds, tcp ? "loopback TCP (SCRAM)" : "the unix socket", scaleSql.size());
  std::printf("  text body at scale: %zu bytes, %zu lines\n\n", text.size(),
              static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  std::printf("  %-24s %17s %17s %15s %15s\n", "scrape", "binary wall/CPU", "libpq wall/CPU",
              "ratio wall/CPU", "goal wall/CPU");
  for (const Scrape& s : scrapes) {
    std::printf("  %-24s %7.2f /%6.2f ms %7.2f /%6.2f ms %7.3f /%6.3f %8.2f /%5.2f\n",
                s.name.c_str(), s.ours.wall * 1e3 / cycles, s.ours.cpu * 1e3 / cycles,
                s.plain.wall * 1e3 / cycles, s.plain.cpu * 1e3 / cycles, s.ours.wall / s.plain.wall,
                s.ours.cpu / s.plain.cpu, s.wallGoal, s.cpuGoal);
  }
  std::printf(
      "\n  resident memory of the binary serving text at scale: %ld KiB idle, peak %ld KiB "
      "(goal <= 20480), %ld KiB after the last cycle; serving gzip: peak %ld KiB\n",
      textRssIdle, textPeak, textRss, gzipPeak);
  printInProcess(costs);
  compareCompression(text, cycles);
  return 0;
}
