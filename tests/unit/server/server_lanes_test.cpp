// How requests line up for an answer: clients that stall hold no worker;
// scrapes are answered one at a time in arrival order while the others wait
// without a thread, and one with a deadline is answered by it however many
// wait before it; slow credential checks run one at a time on a lane of
// their own. Also run under ThreadSanitizer (scripts/test).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/exposition/scrape_timeout.h"
#include "platform/server/server.h"
#include "serving_test.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using tessellon::testing::eventually;
using testing::fetch;
using testing::RawConnection;
using testing::RawResponse;
using testing::request;

class StalledClientsTest : public testing::ServingTest {
 protected:
  Response serve(const Request& request) override {
    if (request.path == "/secret") return errorResponse(401, "Unauthorized");
    return router_.serve(request);
  }
};

// More stalled clients than workers: each would have pinned one before.
TEST_F(StalledClientsTest, StalledClientsDelayNoScrapeNo401AndNo404) {
  const std::string stalls[] = {
      "GET /x#?a?b HTTP/1.1\r\n",
      "GET /metrics HTTP/1.1\r\nContent-Length: %31%30\r\n",
      "GET /metrics HTTP/1.1\r\n",
      "POST /metrics HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
  };
  std::vector<RawConnection> stalled;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(stalled.emplace_back(port_).send(stalls[i % std::size(stalls)])) << i;
  }
  const std::pair<std::string, int> answers[] = {{"/metrics", 200}, {"/secret", 401}, {"/", 404}};
  for (const auto& [target, status] : answers) {
    auto response = fetch(port_, "GET", target);
    ASSERT_TRUE(response) << target << " was not answered";
    EXPECT_EQ(response->status, status) << target;
  }
}

// Stands in for the collector: a scrape takes the one cycle at a time,
// giving up at its deadline; the first one holds it until released.
class Cycle {
 public:
  Response scrape(const Request& request) {
    std::unique_lock lock(mu_);
    const auto deadline = scrapeDeadlineAt(request, std::chrono::duration<double>(0));
    const auto free = [this] { return !busy_; };
    if (!deadline) {
      released_.wait(lock, free);
    } else if (!released_.wait_until(lock, *deadline, free)) {
      return errorResponse(503, "the scrape deadline passed while waiting");
    }
    busy_ = true;
    ++running_;
    most_ = std::max(most_, running_);
    const bool first = cycles_++ == 0;
    if (first) released_.wait(lock, [this] { return held_ == false; });
    --running_;
    busy_ = false;
    released_.notify_all();
    return plainTextResponse(200, "cycle\n");
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    released_.notify_all();
  }
  int cycles() {
    std::lock_guard lock(mu_);
    return cycles_;
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool busy_ = false;
  bool held_ = true;
  int cycles_ = 0, running_ = 0, most_ = 0;
};

// The stand-in cycle on /metrics, a 404 on every other path.
class LaneServer {
 public:
  explicit LaneServer(ServerOptions options)
      : running_(
            [this](const Request& request) {
              if (request.path == "/metrics") return cycle.scrape(request);
              return errorResponse(404, "404 page not found");
            },
            std::move(options)) {}
  // A first scrape still holding the cycle must not hold up the stop.
  ~LaneServer() { cycle.release(); }
  int port() const { return running_.port(); }

  Cycle cycle;

 private:
  testing::RunningServer running_;
};

ServerOptions scrapeLane() {
  ServerOptions options;
  options.isScrape = [](const Request& request) { return request.path == "/metrics"; };
  options.scrapeDeadline = [](const Request& request) {
    return scrapeDeadlineAt(request, std::chrono::duration<double>(0));
  };
  return options;
}

TEST(ServerLanes, ScrapesWaitWithoutAThreadAndADeadlineIsKeptWhateverWaits) {
  LaneServer server(scrapeLane());
  std::vector<RawConnection> scrapes;
  // The first holds the cycle; many more wait behind it, more than workers.
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(scrapes.emplace_back(server.port()).send(request("GET", "/metrics"))) << i;
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return server.cycle.cycles() == 1; }));
    }
  }
  for (int i = 0; i < 12; ++i) {
    auto other = fetch(server.port(), "GET", "/nowhere");
    ASSERT_TRUE(other) << "a 404 waited behind the scrapes";
    EXPECT_EQ(other->status, 404);
  }
  auto late = fetch(server.port(), "GET", "/metrics", {std::string(scrapeTimeoutHeader) + ": 0.5"});
  ASSERT_TRUE(late) << "a scrape with a deadline waited past it";
  EXPECT_EQ(late->status, 503);

  server.cycle.release();
  for (std::size_t i = 0; i < scrapes.size(); ++i) {
    auto answered = scrapes[i].receive();
    ASSERT_TRUE(answered) << i;
    EXPECT_EQ(answered->status, 200) << i;
  }
  EXPECT_EQ(server.cycle.cycles(), 24);
  EXPECT_EQ(server.cycle.most(), 1) << "scrapes are answered one at a time";
}

// The slow check of credentials not checked recently: one at a time, never
// on the workers, so requests that need none are answered meanwhile; once
// checked, the request is answered as any other.
TEST(ServerLanes, SlowChecksRunOneAtATimeAndHoldUpNobodyElse) {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int checking = 0, mostChecking = 0, checks = 0;
  std::vector<std::string> remembered;
  ServerOptions options = scrapeLane();
  options.needsSlowCheck = [&](const Request& request) {
    std::lock_guard lock(mu);
    const std::string user = request.header("X-User");
    return !user.empty() && std::ranges::find(remembered, user) == remembered.end();
  };
  options.slowCheck = [&](const Request& request) {
    std::unique_lock lock(mu);
    ++checks;
    mostChecking = std::max(mostChecking, ++checking);
    changed.wait(lock, [&] { return open; });
    --checking;
    remembered.push_back(request.header("X-User"));
  };
  LaneServer server(std::move(options));
  server.cycle.release();

  std::vector<RawConnection> checked;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(checked.emplace_back(server.port())
                    .send(request("GET", "/nowhere", {"X-User: u" + std::to_string(i)})));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return checks == 1;
  }));
  for (const std::string target : {"/metrics", "/nowhere"}) {
    auto quick = fetch(server.port(), "GET", target);
    ASSERT_TRUE(quick) << target << " waited behind a slow check";
  }
  {
    std::lock_guard lock(mu);
    open = true;
  }
  changed.notify_all();
  for (std::size_t i = 0; i < checked.size(); ++i) {
    auto answered = checked[i].receive();
    ASSERT_TRUE(answered) << i;
    EXPECT_EQ(answered->status, 404) << i;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(checks, 12);
  EXPECT_EQ(mostChecking, 1);
}

}  // namespace
}  // namespace tessellon::http
