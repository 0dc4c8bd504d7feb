// Reload storm benchmark: the real binary guarding /metrics with basic
// authentication while its web config file is rewritten in place over and
// over (truncated, then written in pieces, as an editor or a template tool
// does) and SIGHUP arrives every 2 ms. Clients without credentials, or with
// a wrong password, ask all along on kept-alive connections; every answer
// other than 401 is one served without the authentication the file asks
// for. Prints how many such answers came, and how many reloads the exporter
// took, refused or made.
//
//   reload_storm_bench [--requests N] [--clients C] [--hup-us U] [--binary PATH]
//
// Defaults: 100,000 requests from 8 clients, SIGHUP every 2000 us. The
// database is unreachable on purpose, so a scrape let in is the exporter's
// own cycle.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "served_binary.h"
#include "support/basic_auth_client.h"
#include "support/exporter_process.h"
#include "support/files.h"
#include "support/http_client.h"

using tessellon::bench::giveUp;
using tessellon::http::testing::RawConnection;
using tessellon::http::testing::request;
using tessellon::testing::basicAuthorization;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int requests = 100000;
  int clients = 8;
  int hupMicroseconds = 2000;
  std::string binary;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  tessellon::bench::parseBenchFlags(argc, argv,
                                    {.switches = {},
                                     .numbers = {{"requests", &o.requests},
                                                 {"clients", &o.clients},
                                                 {"hup-us", &o.hupMicroseconds}},
                                     .binary = &o.binary});
  return o;
}

// Truncates the file and writes the text in three pieces, yielding between
// them, so that a reader can find it empty or cut anywhere.
void rewriteInPlace(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  const std::size_t third = text.size() / 3;
  for (std::size_t at = 0; at < text.size(); at += third) {
    out << text.substr(at, third);
    out.flush();
    std::this_thread::yield();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  if (o.requests <= 0 || o.clients <= 0 || o.hupMicroseconds <= 0) {
    giveUp("--requests, --clients and --hup-us must be positive");
  }
  tessellon::testing::TempDir dir("tessellon-reload-storm");
  const std::string config = dir.file("web.yml");
  const auto hash = tessellon::testing::bcryptHash("right-pass", 4);
  if (!hash) giveUp("libcrypt made no bcrypt hash");
  const std::string text =
      "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
      "basic_auth_users:\n  scraper: " +
      *hash + "\n  other: " + *hash + "\n";
  if (!tessellon::testing::writeFile(config, text)) giveUp("cannot write " + config);
  tessellon::testing::ExporterOptions exporterOptions = tessellon::testing::withDataSource(
      "postgresql://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2",
      {"--web.config.file=" + config, "--log.level=warn"});
  exporterOptions.binary = o.binary;
  tessellon::testing::ExporterProcess exporter(exporterOptions);
  if (!exporter.waitUntilListening()) giveUp("the binary did not listen: " + o.binary);
  const int port = exporter.port();

  std::atomic<bool> storming{true};
  std::atomic<int> hangups{0}, rewrites{0};
  std::thread rewriter([&] {
    while (storming) {
      rewriteInPlace(config, text);
      ++rewrites;
    }
  });
  std::thread hangUp([&] {
    while (storming) {
      if (::kill(exporter.pid(), SIGHUP) == 0) ++hangups;
      std::this_thread::sleep_for(std::chrono::microseconds(o.hupMicroseconds));
    }
  });

  std::atomic<int> next{0};
  std::mutex mu;
  std::map<int, int> statuses;  // 0: no answer
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&, c] {
      const std::vector<std::string> asks[] = {
          {}, {basicAuthorization("scraper:wrong-" + std::to_string(c))}};
      std::map<int, int> mine;
      auto connection = std::make_unique<RawConnection>(port);
      for (int n; (n = next++) < o.requests;) {
        const auto& headers = asks[n % 2];
        std::optional<tessellon::http::testing::RawResponse> reply;
        if (connection->send(request("GET", "/metrics", headers))) reply = connection->receive();
        ++mine[reply ? reply->status : 0];
        if (!reply || reply->header("connection") == "close") {
          connection = std::make_unique<RawConnection>(port);
        }
      }
      std::lock_guard lock(mu);
      for (const auto& [status, count] : mine) statuses[status] += count;
    });
  }
  for (auto& client : clients) client.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  storming = false;
  rewriter.join();
  hangUp.join();
  if (!exporter.stop(SIGTERM)) giveUp("the binary did not stop");

  int refused = 0, applied = 0;
  for (const std::string& line : exporter.stderrLines()) {
    refused += line.find("the previous web configuration stays") != std::string::npos;
    applied += line.find("what the endpoint enforces changed") != std::string::npos;
  }
  int served = 0;
  for (const auto& [status, count] : statuses) served += status == 401 ? 0 : count;
  std::printf(
      "reload storm: %d requests without credentials or with a wrong one, %d clients, "
      "%.1f s, %s\n",
      o.requests, o.clients, wall, o.binary.c_str());
  std::printf("storm: %d SIGHUP sent, %d in-place rewrites; %d reloads refused, %d warned of\n",
              hangups.load(), rewrites.load(), refused, applied);
  std::printf("answers:");
  for (const auto& [status, count] : statuses) std::printf(" %d x %d", count, status);
  std::printf("\nserved without the authentication the file asks for: %d (%.2f%%)\n", served,
              100.0 * served / o.requests);
  return served == 0 ? 0 : 2;
}
