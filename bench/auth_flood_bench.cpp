// Basic-auth flood benchmark: the real binary guarding its endpoint with one
// user (a bcrypt hash of cost 10, as `htpasswd -nbBC 10` makes) under a
// flood of wrong-password requests sent at a fixed rate, each on a
// connection of its own and whether or not earlier ones were answered, while
// a scraper with the right password asks every half second. Prints how
// many of the scraper's asks were answered 200, its latency quiet and under
// the flood, how many flood requests were answered, and the CPU the exporter
// took.
//
//   auth_flood_bench [--rate N] [--seconds S] [--repeated] [--fresh]
//                    [--reload-ms M] [--same-address] [--head-start H] [--binary PATH]
//
// Defaults: 200 requests a second for 30 s, each with a new wrong password,
// from 127.0.0.2 while the scraper asks from 127.0.0.1; the scraper's login
// checked before the flood starts. --repeated sends the same wrong password
// every time; --fresh starts the flood first, so the scraper's first login
// is checked under it; --reload-ms sends SIGHUP that often, the file
// rewritten unchanged; --same-address floods from the scraper's address;
// --head-start is how many seconds the flood runs before the scraper's
// first ask (default 1).
// Run with --seconds 150 to see a login checked before the flood outlast
// the 120 s an outcome is remembered unused. The database is unreachable on
// purpose, so a scrape is the exporter's own cycle.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cycle_cost.h"
#include "platform/server/descriptor_limit.h"
#include "served_binary.h"
#include "support/basic_auth_client.h"
#include "support/exporter_process.h"
#include "support/files.h"
#include "support/http_client.h"

using tessellon::bench::giveUp;
using tessellon::http::testing::fetch;
using tessellon::http::testing::request;
using tessellon::testing::basicAuthorization;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int rate = 200;
  int seconds = 30;
  int reloadMs = 0;
  int headStart = 1;
  bool repeated = false;
  bool fresh = false;
  bool sameAddress = false;
  std::string binary;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  tessellon::bench::parseBenchFlags(argc, argv,
                                    {.switches = {{"repeated", &o.repeated},
                                                  {"fresh", &o.fresh},
                                                  {"same-address", &o.sameAddress}},
                                     .numbers = {{"rate", &o.rate},
                                                 {"seconds", &o.seconds},
                                                 {"reload-ms", &o.reloadMs},
                                                 {"head-start", &o.headStart}},
                                     .binary = &o.binary});
  return o;
}

std::string bcryptHash(const std::string& password) {
  const auto hash = tessellon::testing::bcryptHash(password, 10);
  if (!hash) giveUp("libcrypt made no bcrypt hash");
  return *hash;
}

struct Scrape {
  int status = 0;  // 0: no answer within the client's patience (10 s)
  double milliseconds = 0;
};

Scrape scrape(int port, const std::string& authorization) {
  const auto start = Clock::now();
  auto reply = fetch(port, "GET", "/metrics", {authorization});
  return {reply ? reply->status : 0,
          std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

// Sends the flood at its rate and reads whatever answers come, without ever
// waiting for one before sending the next.
class Flood {
 public:
  Flood(int port, const Options& o) : port_(port), options_(o) {}

  void run(Clock::time_point until) {
    std::thread reader([this, until] { readAnswers(until); });
    const auto gap = std::chrono::microseconds(1000000 / options_.rate);
    auto next = Clock::now();
    for (int n = 0; Clock::now() < until; ++n) {
      std::this_thread::sleep_until(next);
      next += gap;
      const int fd = tessellon::testing::connectToLoopbackFrom(
          options_.sameAddress ? "127.0.0.1" : "127.0.0.2", port_);
      if (fd < 0) continue;
      const std::string password = options_.repeated ? "wrong" : "wrong-" + std::to_string(n);
      const std::string asked = request(
          "GET", "/metrics", {basicAuthorization("scraper:" + password), "Connection: close"});
      if (::send(fd, asked.data(), asked.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        continue;
      }
      ++sent_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
    }
    reader.join();
    std::lock_guard lock(mu_);
    for (int fd : open_) ::close(fd);
  }

  int sent() const { return sent_; }
  int answered() const { return answered_; }

 private:
  // An answer is whole once the server closes (Connection: close).
  void readAnswers(Clock::time_point until) {
    char chunk[4096];
    while (Clock::now() < until) {
      std::vector<pollfd> watched;
      {
        std::lock_guard lock(mu_);
        for (int fd : open_) watched.push_back({fd, POLLIN, 0});
      }
      if (watched.empty() || ::poll(watched.data(), watched.size(), 50) <= 0) {
        if (watched.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::vector<int> done;
      for (const pollfd& p : watched) {
        if (p.revents == 0) continue;
        if (::recv(p.fd, chunk, sizeof chunk, 0) <= 0) done.push_back(p.fd);
      }
      std::lock_guard lock(mu_);
      for (int fd : done) {
        std::erase(open_, fd);
        ::close(fd);
        ++answered_;
      }
    }
  }

  const int port_;
  const Options options_;
  std::mutex mu_;
  std::vector<int> open_;
  std::atomic<int> sent_{0};
  std::atomic<int> answered_{0};
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  if (o.rate <= 0 || o.seconds <= 0) giveUp("--rate and --seconds must be positive");
  tessellon::http::raiseDescriptorLimit();

  tessellon::testing::TempDir dir("tessellon-auth-flood");
  const std::string config = dir.file("web.yml");
  const std::string configText = "basic_auth_users:\n  scraper: " + bcryptHash("right-pass") + "\n";
  if (!tessellon::testing::writeFile(config, configText)) giveUp("cannot write " + config);
  tessellon::testing::ExporterOptions exporterOptions = tessellon::testing::withDataSource(
      "postgresql://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2",
      {"--web.config.file=" + config, "--log.level=warn"});
  exporterOptions.binary = o.binary;
  exporterOptions.captureOutput = false;
  tessellon::testing::ExporterProcess exporter(exporterOptions);
  if (!exporter.waitUntilListening()) giveUp("the binary did not listen: " + o.binary);
  const int port = exporter.port();
  const std::string good = basicAuthorization("scraper:right-pass");

  std::vector<double> quiet;
  for (int i = 0; i < 10 && !o.fresh; ++i) {
    const Scrape took = scrape(port, good);
    if (took.status != 200) giveUp("the scraper got no 200 before the flood");
    quiet.push_back(took.milliseconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(o.seconds);
  const double cpuBefore = tessellon::bench::processCpu(exporter.pid());
  Flood flood(port, o);
  std::thread sender([&] { flood.run(until); });
  // The file rewritten as it is, then SIGHUP, as a configuration tool does.
  std::atomic<int> reloads{0};
  std::thread reloader([&] {
    while (o.reloadMs > 0 && Clock::now() < until) {
      tessellon::testing::writeFile(config, configText);
      if (::kill(exporter.pid(), SIGHUP) == 0) ++reloads;
      std::this_thread::sleep_for(std::chrono::milliseconds(o.reloadMs));
    }
  });
  std::vector<double> beside;
  int asked = 0, unanswered = 0, refused = 0;
  std::this_thread::sleep_for(std::chrono::seconds(o.headStart));  // the flood under way
  while (Clock::now() < until) {
    const Scrape took = scrape(port, good);
    ++asked;
    if (took.status == 200) {
      beside.push_back(took.milliseconds);
    } else if (took.status == 0) {
      ++unanswered;
    } else {
      ++refused;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const double cpu = tessellon::bench::processCpu(exporter.pid()) - cpuBefore;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  reloader.join();

  std::printf(
      "basic-auth flood: %d wrong-password requests a second (%s, from %s) for %d s, login %s, "
      "%d reloads, %s\n",
      o.rate, o.repeated ? "the same password" : "each a new password",
      o.sameAddress ? "the scraper's address" : "an address of its own", o.seconds,
      o.fresh ? "first checked under the flood" : "checked before it", reloads.load(),
      o.binary.c_str());
  if (!quiet.empty()) {
    std::printf("scraper quiet:        median %8.2f ms, max %8.2f ms over %zu\n", median(quiet),
                *std::max_element(quiet.begin(), quiet.end()), quiet.size());
  }
  std::printf(
      "scraper beside them:  %zu of %d answered 200; %d refused, %d not answered within 10 s\n",
      beside.size(), asked, refused, unanswered);
  if (!beside.empty()) {
    std::printf("                      median %8.2f ms, max %8.2f ms\n", median(beside),
                *std::max_element(beside.begin(), beside.end()));
  }
  std::printf("flood: %d sent, %d answered while it lasted; exporter CPU %.2f cores\n",
              flood.sent(), flood.answered(), cpu / wall);
  return 0;
}
