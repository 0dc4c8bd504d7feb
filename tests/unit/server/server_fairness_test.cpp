// Scrapes from several client addresses: each address has a bound on its
// waiting scrapes (503 beyond) that leaves the others' room alone, and the
// addresses take turns, so a scraper is answered right after the running
// scrape however many another address has waiting. Also run under
// ThreadSanitizer (scripts/test).

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/server/server.h"
#include "serving_test.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using tessellon::testing::eventually;
using testing::fetch;
using testing::RawConnection;
using testing::request;

constexpr in_addr_t scraperAddress = 0x7f000001;  // 127.0.0.1
constexpr in_addr_t floodAddress = 0x7f000002;    // 127.0.0.2

// Each scrape writes down who asked; the first holds the cycle until
// released, so the others line up behind it.
class TurnServer {
 public:
  explicit TurnServer(std::size_t perClient)
      : running_([this](const Request& request) { return serve(request); }, options(perClient)) {}
  ~TurnServer() { release(); }
  int port() const { return running_.port(); }

  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  static ServerOptions options(std::size_t perClient) {
    ServerOptions options;
    options.isScrape = [](const Request& request) { return request.path == "/metrics"; };
    options.waitingScrapesPerClient = perClient;
    return options;
  }
  Response serve(const Request& request) {
    if (request.path != "/metrics") return errorResponse(404, "404 page not found");
    std::unique_lock lock(mu_);
    order_.push_back(request.header("X-Who"));
    if (order_.size() == 1) changed_.wait(lock, [this] { return !held_; });
    return plainTextResponse(200, "cycle\n");
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = true;
  std::vector<std::string> order_;
  testing::RunningServer running_;
};

// Sends a scrape and makes sure the server has taken it in: an answer on
// another connection comes only after the loop went past what arrived
// before it.
void lineUp(std::vector<RawConnection>& clients, int port, in_addr_t from, const std::string& who) {
  ASSERT_TRUE(clients.emplace_back(port, from).send(request("GET", "/metrics", {"X-Who: " + who})));
  ASSERT_TRUE(fetch(port, "GET", "/ping"));
}

TEST(ServerFairness, AScraperIsAnsweredRightAfterTheRunningScrapeWhateverAFloodQueued) {
  TurnServer server(0);
  std::vector<RawConnection> clients;
  lineUp(clients, server.port(), floodAddress, "flood-0");
  ASSERT_TRUE(eventually([&] { return server.order().size() == 1; }));
  for (int i = 1; i <= 6; ++i) {
    lineUp(clients, server.port(), floodAddress, "flood-" + std::to_string(i));
  }
  lineUp(clients, server.port(), scraperAddress, "scraper");
  lineUp(clients, server.port(), floodAddress, "flood-7");
  server.release();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto answer = clients[i].receive();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << i;
  }
  const std::vector<std::string> expected = {"flood-0", "flood-1", "scraper", "flood-2", "flood-3",
                                             "flood-4", "flood-5", "flood-6", "flood-7"};
  EXPECT_EQ(server.order(), expected);
}

TEST(ServerFairness, OneAddressFillsOnlyItsOwnRoom) {
  TurnServer server(2);
  std::vector<RawConnection> clients;
  lineUp(clients, server.port(), floodAddress, "flood-0");
  ASSERT_TRUE(eventually([&] { return server.order().size() == 1; }));
  for (int i = 1; i <= 4; ++i) {
    lineUp(clients, server.port(), floodAddress, "flood-" + std::to_string(i));
  }
  lineUp(clients, server.port(), scraperAddress, "scraper");
  // Beyond its two waiting, the flood is refused at once, with the end of
  // the connection.
  for (std::size_t i : {3u, 4u}) {
    auto refused = clients[i].receive();
    ASSERT_TRUE(refused) << i;
    EXPECT_EQ(refused->status, 503) << i;
  }
  server.release();
  for (std::size_t i : {0u, 1u, 2u, 5u}) {
    auto answer = clients[i].receive();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << i;
  }
  const std::vector<std::string> expected = {"flood-0", "flood-1", "scraper", "flood-2"};
  EXPECT_EQ(server.order(), expected);
}

}  // namespace
}  // namespace tessellon::http
