// Many clients scraping one server at the same time, each on its own
// keep-alive connection: every request gathers afresh and gets its own
// whole answer. Also run under ThreadSanitizer (scripts/test).

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "serving_test.h"
#include "support/fake_gatherer.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using testing::expectedText;
using testing::gunzip;
using testing::RawConnection;
using testing::request;

using ServerConcurrentClients = testing::ServingTest;

TEST_F(ServerConcurrentClients, EachRequestGathersOnceAndGetsItsWholeAnswer) {
  constexpr int clients = 8, requestsEach = 15;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      RawConnection connection(port_);
      for (int r = 0; r < requestsEach; ++r) {
        const bool gzip = (c + r) % 2 == 0;
        std::vector<std::string> headers;
        if (gzip) headers.push_back("Accept-Encoding: gzip");
        std::optional<testing::RawResponse> response;
        if (connection.send(request("GET", "/metrics", headers))) response = connection.receive();
        std::lock_guard lock(mu);
        if (!response || response->status != 200) {
          failures.push_back("client " + std::to_string(c) + " request " + std::to_string(r));
          return;
        }
        auto body = gzip ? gunzip(response->body) : std::optional<std::string>(response->body);
        bodies.push_back(body.value_or("(not gzip)"));
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(gatherer_.gatherings(), clients * requestsEach);
  // Every gathering number was served exactly once, in a body of its own.
  std::set<std::string> expected, served(bodies.begin(), bodies.end());
  for (int n = 1; n <= clients * requestsEach; ++n) expected.insert(expectedText(n));
  EXPECT_EQ(bodies.size(), expected.size());
  EXPECT_EQ(served, expected);
}

}  // namespace
}  // namespace tessellon::http
