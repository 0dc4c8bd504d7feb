// Scrape benchmark: the real binary answering /metrics against the test server,
// beside the same database work done over plain libpq (connect, the cycle's
// SQL, disconnect), and a collector over no scraper in this process. All sides
// are measured in the same run, in interleaved rounds, so that the ratios hold
// on a noisy machine.
//
//   scrape_bench [--cycles N] [--rounds R] [--binary PATH] [--cluster-env FILE]
//
// Without --cluster-env (or $TESSELLON_TEST_CLUSTER) a throwaway server is
// started with scripts/test-cluster in a temporary directory and stopped at
// the end. The binary defaults to $TESSELLON_BINARY, else the tessellon next
// to this program's build directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/catalogue.h"
#include "collector/collector.h"
#include "platform/http/exposition.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The SQL one cycle sends after connecting, in order: the version query, then
// the queries of the enabled scrapers. The scrapers add their texts here as
// they come to send SQL, so the plain-libpq side keeps doing the same work as
// the binary.
std::vector<std::string> cycleSql() {
  std::vector<std::string> sql{tessellon::collector::versionQuery};
  return sql;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stdout, "scrape_bench: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  int cycles = 1000;
  int rounds = 10;
  std::string binary;
  std::string clusterEnv;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  if (const char* b = std::getenv("TESSELLON_BINARY")) o.binary = b;
  if (const char* c = std::getenv("TESSELLON_TEST_CLUSTER")) o.clusterEnv = c;
  if (o.binary.empty()) {
    o.binary = (fs::absolute(argv[0]).parent_path().parent_path() / "tessellon").string();
  }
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

std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path);
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[line.substr(0, eq)] = value;
  }
  return values;
}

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

// key=value connection string of the Greenplum 6 fixture role over TCP (the
// role and its password are those of tests/fixtures/cluster.sql).
std::string fixtureConninfo(const std::map<std::string, std::string>& env) {
  auto get = [&](const std::string& key) {
    auto it = env.find(key);
    if (it == env.end()) die("cluster.env has no " + key);
    return it->second;
  };
  return "host=" + get("HOST") + " port=" + get("PORT") +
         " dbname=postgres user=gp6 password='p a:s@s/w' sslmode=disable";
}

// ---- measurements -----------------------------------------------------------

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  Cost& operator+=(const Cost& o) {
    wallSeconds += o.wallSeconds;
    cpuSeconds += o.cpuSeconds;
    return *this;
  }
};

double ownCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system time of another process, all its threads.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 13) die("cannot read the binary's CPU time");
  // utime and stime are fields 14 and 15 of the whole line.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A kB value of /proc/<pid>/status, e.g. VmRSS.
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// One cycle's database work over plain libpq.
void plainLibpqCycle(const std::string& conninfo, const std::vector<std::string>& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) die(std::string("libpq: ") + PQerrorMessage(conn));
  for (const auto& text : sql) {
    PGresult* res = PQexec(conn, text.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK && PQresultStatus(res) != PGRES_COMMAND_OK) {
      die(std::string("libpq: ") + PQresultErrorMessage(res));
    }
    PQclear(res);
  }
  PQfinish(conn);
}

Cost measureOwn(int cycles, const std::function<void()>& cycle) {
  const auto wall0 = Clock::now();
  const double cpu0 = ownCpuSeconds();
  for (int i = 0; i < cycles; ++i) cycle();
  return {std::chrono::duration<double>(Clock::now() - wall0).count(), ownCpuSeconds() - cpu0};
}

// ---- the binary -------------------------------------------------------------

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The exporter serving on a loopback port, its log thrown away (it is still
// written: the cost of logging is part of a cycle).
class Exporter {
 public:
  Exporter(const std::string& binary, const std::string& conninfo) : port_(freePort()) {
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::setenv("GPDB_DATA_SOURCE_URL", conninfo.c_str(), 1);
      ::execl(binary.c_str(), binary.c_str(), listen.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!canConnect(port_)) {
      if (Clock::now() > until || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        die("the binary did not start listening: " + binary);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_keep_alive(true);
  }
  ~Exporter() {
    client_.reset();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // One request to /metrics: one collection cycle.
  std::string scrape() {
    auto res = client_->Get("/metrics");
    if (!res || res->status != 200) die("GET /metrics failed");
    return res->body;
  }

  Cost measure(int cycles) {
    const auto wall0 = Clock::now();
    const double cpu0 = processCpuSeconds(pid_);
    for (int i = 0; i < cycles; ++i) scrape();
    return {std::chrono::duration<double>(Clock::now() - wall0).count(),
            processCpuSeconds(pid_) - cpu0};
  }

  long residentKb() const { return statusKb(pid_, "VmRSS"); }
  long anonymousKb() const { return statusKb(pid_, "RssAnon"); }
  long fileKb() const { return statusKb(pid_, "RssFile"); }

 private:
  int port_;
  pid_t pid_ = -1;
  std::unique_ptr<httplib::Client> client_;
};

// A sink that drops what it is given, as a registry that only counts would.
class DiscardingSink final : public tessellon::metrics::Sink {
 public:
  void push(tessellon::metrics::Sample) override {}
};

// Runs f with this process's standard error sent to /dev/null, so the
// collector's log lines cost a write as in the binary without filling the
// terminal.
template <class F>
auto withStderrDiscarded(F&& f) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  auto result = f();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return result;
}

void printRow(const char* what, const Cost& cost, int cycles, const Cost* base) {
  const double wall = cost.wallSeconds * 1e3 / cycles, cpu = cost.cpuSeconds * 1e3 / cycles;
  std::printf("  %-34s %10.3f %10.3f", what, wall, cpu);
  if (base) {
    std::printf("   %8.3f %8.3f", cost.wallSeconds / base->wallSeconds,
                cost.cpuSeconds / base->cpuSeconds);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const TestServer server(options.clusterEnv);
  const std::string conninfo = fixtureConninfo(readEnvFile(server.envFile()));
  ::setenv("GPDB_DATA_SOURCE_URL", conninfo.c_str(), 1);
  const std::vector<std::string> sql = cycleSql();
  const int perRound = options.cycles / options.rounds;

  Exporter exporter(options.binary, conninfo);
  const long rssBefore = exporter.residentKb();
  const long anonBefore = exporter.anonymousKb();
  const long fileBefore = exporter.fileKb();

  // The binary's catalogue is fixed, so the no-scraper figures come from this
  // process: the collector alone, and the collector behind the registry and
  // the exposition handler (gather, checks, text encoding; no socket).
  const auto bare = tessellon::collector::NewCollector({});
  DiscardingSink sink;
  const auto served = tessellon::collector::NewCollector({});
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
  plainLibpqCycle(conninfo, sql);
  withStderrDiscarded([&] {
    bare->Collect(sink);
    handle();
    return 0;
  });

  Cost libpq, binary, collectOnly, exposition;
  long rssHalf = 0;
  int done = 1;
  int doneAtHalf = 0;
  for (int round = 0; round < options.rounds; ++round) {
    binary += exporter.measure(perRound);
    libpq += measureOwn(perRound, [&] { plainLibpqCycle(conninfo, sql); });
    collectOnly +=
        withStderrDiscarded([&] { return measureOwn(perRound, [&] { bare->Collect(sink); }); });
    exposition += withStderrDiscarded([&] { return measureOwn(perRound, handle); });
    done += perRound;
    if (round + 1 == (options.rounds + 1) / 2) {
      rssHalf = exporter.residentKb();
      doneAtHalf = done;
    }
  }
  const long rssAfter = exporter.residentKb();
  const long anonAfter = exporter.anonymousKb();
  const long fileAfter = exporter.fileKb();

  const int enabled = static_cast<int>(
      tessellon::collector::enabledScrapers(tessellon::collector::scraperCatalogue()).size());
  std::printf("scrape benchmark: %d cycles per side in %d interleaved rounds\n", options.cycles,
              options.rounds);
  std::printf("  plain libpq sends per cycle: connect, %zu statement(s), disconnect\n", sql.size());
  std::printf("  the binary runs the %d enabled scrapers of its catalogue\n\n", enabled);
  std::printf("  %-34s %10s %10s   %8s %8s\n", "", "wall ms", "cpu ms", "wall/pq", "cpu/pq");
  printRow("plain libpq", libpq, options.cycles, nullptr);
  printRow("collector over no scraper", collectOnly, options.cycles, &libpq);
  printRow("exposition over no scraper", exposition, options.cycles, &libpq);
  printRow("binary, GET /metrics", binary, options.cycles, &libpq);
  if (enabled > 0) {
    std::printf(
        "  (the binary's row compares unequal work until cycleSql() lists the SQL of\n"
        "  its %d enabled scrapers)\n",
        enabled);
  }
  std::printf("\n  resident memory of the binary (kB), total = anonymous + file-backed:\n");
  std::printf("    before the first cycle %ld = %ld + %ld\n", rssBefore, anonBefore, fileBefore);
  std::printf("    after %d cycles %ld\n", doneAtHalf, rssHalf);
  std::printf("    after %d cycles %ld = %ld + %ld\n", done, rssAfter, anonAfter, fileAfter);
  std::printf(
      "  goals: wall/pq <= 1.05 with no scraper, cpu/pq <= 1.3, resident <= 5120 kB and "
      "not growing\n");
  return 0;
}
