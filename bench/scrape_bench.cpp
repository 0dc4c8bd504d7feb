// Scrape benchmark: the real binary answering /metrics against the test server,
// beside the same database work done over plain libpq (connect, the SQL of one
// cycle of the default catalogue from the exporter's statement constants,
// every value read, disconnect), and a collector over no scraper in this process
// beside plain libpq sending the version query alone; and the binary on the
// Greenplum 7 and Cloudberry 2 shapes beside the binary on Greenplum 6, whose
// cycles send their own SQL (client backends only, lock waits from wait
// events) to a server whose activity view lists its own processes too. All
// sides are measured
// in the same run, in interleaved rounds, so that the ratios hold on a noisy
// machine.
//
//   scrape_bench [--cycles N] [--rounds R] [--binary PATH] [--compare PATH]
//                [--cluster-env FILE]
//
// --compare adds another build of the binary (the static release build, say),
// measured in the same rounds on Greenplum 6 beside the first.
// Without --cluster-env (or $TESSELLON_TEST_CLUSTER) a throwaway server is
// started with scripts/test-cluster in a temporary directory and stopped at
// the end. The binary defaults to $TESSELLON_BINARY, else the tessellon next
// to this program's build directory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/catalogue.h"
#include "collector/collector.h"
#include "cycle_cost.h"
#include "cycle_sql.h"
#include "platform/exposition/exposition.h"
#include "platform/metrics/merging_gatherer.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"
#include "served_binary.h"
#include "served_cycle.h"
#include "support/connection_sources.h"
#include "support/test_cluster.h"

namespace fs = std::filesystem;
using tessellon::bench::Cost;
using tessellon::bench::measure;
using tessellon::bench::Statement;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stdout, "scrape_bench: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  int cycles = 1000;
  int rounds = 10;
  std::string binary;
  std::string compare;
  std::string clusterEnv;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  if (const char* c = std::getenv("TESSELLON_TEST_CLUSTER")) o.clusterEnv = c;
  o.binary = tessellon::bench::defaultBinary(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--cycles") {
      o.cycles = std::stoi(value());
    } else if (arg == "--rounds") {
      o.rounds = std::stoi(value());
    } else if (arg == "--binary") {
      o.binary = value();
    } else if (arg == "--compare") {
      o.compare = value();
    } else if (arg == "--cluster-env") {
      o.clusterEnv = value();
    } else {
      die("unknown argument " + arg);
    }
  }
  if (o.cycles < 1 || o.rounds < 1 || o.cycles % o.rounds != 0) {
    die("--cycles must be a positive multiple of --rounds");
  }
  return o;
}

// ---- the test server --------------------------------------------------------

// Starts a throwaway server when none is given; stops it at the end.
class TestServer {
 public:
  explicit TestServer(std::string envFile) : envFile_(std::move(envFile)) {
    if (!envFile_.empty()) return;
    const fs::path repo = fs::path(__FILE__).parent_path().parent_path();
    char tmpl[] = "/tmp/scrape-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("cannot make a temporary directory");
    dir_ = tmpl;
    script_ = (repo / "scripts" / "test-cluster").string();
    // The server lives as long as this process, not the shell that starts it.
    const std::string owner = "TESSELLON_CLUSTER_OWNER_PID=" + std::to_string(::getpid());
    if (std::system((owner + " " + script_ + " start " + dir_ + " >/dev/null").c_str()) != 0) {
      die("scripts/test-cluster start failed");
    }
    envFile_ = dir_ + "/cluster.env";
  }
  ~TestServer() {
    if (dir_.empty()) return;
    if (std::system((script_ + " stop " + dir_ + " >/dev/null").c_str()) != 0) {
      std::fprintf(stdout, "scrape_bench: stopping the test server failed\n");
    }
    fs::remove_all(dir_);
  }
  const std::string& envFile() const { return envFile_; }

 private:
  std::string envFile_, dir_, script_;
};

void printRow(const std::string& what, const Cost& cost, int cycles, const Cost* base) {
  const double wall = cost.wall * 1e3 / cycles, cpu = cost.cpu * 1e3 / cycles;
  std::printf("  %-40s %10.3f %10.3f", what.c_str(), wall, cpu);
  if (base) std::printf("   %8.3f %8.3f", cost.wall / base->wall, cost.cpu / base->cpu);
  std::printf("\n");
}

// Cycles of plain libpq sending these statements.
Cost measurePlain(int cycles, const std::string& conninfo,
                  const std::vector<Statement>& statements) {
  return measure([&] {
    for (int i = 0; i < cycles; ++i) {
      if (!tessellon::bench::plainCycle(conninfo, statements)) die("a statement failed on libpq");
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const TestServer server(options.clusterEnv);
  // The fixture's connection strings come from the cluster's settings file.
  ::setenv("TESSELLON_TEST_CLUSTER", server.envFile().c_str(), 1);
  const std::string conninfo =
      tessellon::testing::conninfo(tessellon::testing::Gp::V6) + " sslmode=disable";
  const int perRound = options.cycles / options.rounds;

  // What the binary's cycle sends; and the version query alone, which is all
  // a collector over no scraper sends.
  const std::vector<Statement> cycleSql = tessellon::bench::cycleStatements(conninfo);
  const std::vector<Statement> versionOnly{{tessellon::collector::versionQuery, ""}};

  tessellon::bench::ServedBinary exporter(options.binary, conninfo);
  tessellon::bench::ServedBinary exporterGp7(
      options.binary,
      tessellon::testing::conninfo(tessellon::testing::Gp::V7) + " sslmode=disable");
  tessellon::bench::ServedBinary exporterCb2(
      options.binary,
      tessellon::testing::conninfo(tessellon::testing::Gp::Cb2) + " sslmode=disable");
  std::optional<tessellon::bench::ServedBinary> compared;
  if (!options.compare.empty()) compared.emplace(options.compare, conninfo);
  const long rssBefore = exporter.statusKiB("VmRSS");
  const long anonBefore = exporter.statusKiB("RssAnon");
  const long fileBefore = exporter.statusKiB("RssFile");

  // The binary's catalogue is fixed, so the no-scraper figures come from this
  // process: the collector alone, and the collector behind the registry and
  // the exposition handler (gather, checks, text encoding; no socket).
  const auto bare =
      tessellon::collector::NewCollector({}, tessellon::testing::fixedSource(conninfo));
  tessellon::bench::DiscardingSink sink;
  const auto served =
      tessellon::collector::NewCollector({}, tessellon::testing::fixedSource(conninfo));
  tessellon::metrics::Registry registry;
  if (auto err = registry.registerCollector(*served)) die(err->message);
  tessellon::metrics::MergingGatherer merged({&registry});
  const tessellon::http::ExpositionHandler handler(merged);
  tessellon::http::Request request;
  request.method = "GET";
  request.path = "/metrics";
  auto handle = [&] {
    if (handler(request).status != 200) die("the exposition handler failed");
  };

  // Warm-up: one cycle each, so that first-use costs (the server's caches,
  // lazy symbol binding) fall on no side.
  exporter.scrape();
  exporterGp7.scrape();
  exporterCb2.scrape();
  if (compared) compared->scrape();
  measurePlain(1, conninfo, versionOnly);
  measurePlain(1, conninfo, cycleSql);
  tessellon::bench::withStderrDiscarded([&] {
    bare->Collect(sink);
    handle();
    return 0;
  });

  Cost versionPq, cyclePq, binary, binaryGp7, binaryCb2, binaryCompared, collectOnly, exposition;
  long rssHalf = 0;
  int done = 1;
  int doneAtHalf = 0;
  for (int round = 0; round < options.rounds; ++round) {
    binary += exporter.measure(perRound);
    binaryGp7 += exporterGp7.measure(perRound);
    binaryCb2 += exporterCb2.measure(perRound);
    if (compared) binaryCompared += compared->measure(perRound);
    cyclePq += measurePlain(perRound, conninfo, cycleSql);
    versionPq += measurePlain(perRound, conninfo, versionOnly);
    collectOnly += tessellon::bench::withStderrDiscarded([&] {
      return measure([&] {
        for (int i = 0; i < perRound; ++i) bare->Collect(sink);
      });
    });
    exposition += tessellon::bench::withStderrDiscarded([&] {
      return measure([&] {
        for (int i = 0; i < perRound; ++i) handle();
      });
    });
    done += perRound;
    if (round + 1 == (options.rounds + 1) / 2) {
      rssHalf = exporter.statusKiB("VmRSS");
      doneAtHalf = done;
    }
  }
  const long rssAfter = exporter.statusKiB("VmRSS");
  const long anonAfter = exporter.statusKiB("RssAnon");
  const long fileAfter = exporter.statusKiB("RssFile");

  const int enabled = static_cast<int>(
      tessellon::collector::enabledScrapers(tessellon::collector::scraperCatalogue()).size());
  std::printf("scrape benchmark: %d cycles per side in %d interleaved rounds\n", options.cycles,
              options.rounds);
  std::printf(
      "  the binary runs the %d enabled scrapers of its catalogue: %zu statements, %zu of them "
      "over a connection to their database\n\n",
      enabled, cycleSql.size(), tessellon::bench::ownConnections(cycleSql));
  std::printf("  %-40s %10s %10s   %8s %8s\n", "", "wall ms", "cpu ms", "wall/pq", "cpu/pq");
  printRow("plain libpq, the version query", versionPq, options.cycles, nullptr);
  printRow("collector over no scraper", collectOnly, options.cycles, &versionPq);
  printRow("exposition over no scraper", exposition, options.cycles, &versionPq);
  printRow("plain libpq, the cycle's " + std::to_string(cycleSql.size()) + " statements", cyclePq,
           options.cycles, nullptr);
  printRow("binary, GET /metrics", binary, options.cycles, &cyclePq);
  std::printf("\n  %-40s %10s %10s   %8s %8s\n", "", "wall ms", "cpu ms", "wall/gp6", "cpu/gp6");
  printRow("binary on Greenplum 6, GET /metrics", binary, options.cycles, nullptr);
  printRow("binary on Greenplum 7, GET /metrics", binaryGp7, options.cycles, &binary);
  printRow("binary on Cloudberry 2, GET /metrics", binaryCb2, options.cycles, &binary);
  if (compared) {
    std::printf("\n  %-40s %10s %10s   %8s %8s\n", "", "wall ms", "cpu ms", "wall/gp6", "cpu/gp6");
    std::printf("  compared: %s\n", options.compare.c_str());
    printRow("compared binary on Greenplum 6", binaryCompared, options.cycles, &binary);
    std::printf("  resident memory of the compared binary after %d cycles (kB): %ld\n", done,
                compared->statusKiB("VmRSS"));
  }
  std::printf("\n  resident memory of the binary (kB), total = anonymous + file-backed:\n");
  std::printf("    before the first cycle %ld = %ld + %ld\n", rssBefore, anonBefore, fileBefore);
  std::printf("    after %d cycles %ld\n", doneAtHalf, rssHalf);
  std::printf("    after %d cycles %ld = %ld + %ld\n", done, rssAfter, anonAfter, fileAfter);
  std::printf(
      "  goals: wall/pq <= 1.05 with no scraper, cpu/pq <= 1.3, resident <= 5120 kB and "
      "not growing; wall/gp6 and cpu/gp6 about 1 on the newer shapes\n");
  return 0;
}
