// Scrapes arriving together, through the whole in-process path of a request:
// exposition handler, merging gatherer, a registry holding the collector over
// the default catalogue beside a second collector (so the registry collects
// on threads of its own and drains the sink as samples arrive), the default
// registry, and the real SQL layer against the test server. Also run under
// ThreadSanitizer (scripts/test).

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector/catalogue.h"
#include "collector/collector.h"
#include "platform/exposition/exposition.h"
#include "platform/metrics/merging_gatherer.h"
#include "platform/metrics/process_metrics.h"
#include "platform/metrics/registry.h"
#include "support/connection_sources.h"
#include "support/test_cluster.h"

namespace tessellon::collector {
namespace {

using testing::Gp;

// Pushes one sample per collection, counted, from whichever thread collects.
class CountingCollector final : public metrics::Collector {
 public:
  void Describe(std::vector<const metrics::Desc*>&) const override {}
  void Collect(metrics::Sink& sink) override {
    auto sample = metrics::NewConstMetric(desc_, metrics::ValueType::Gauge, ++collections_, {});
    sink.push(std::move(sample.value));
  }

 private:
  const metrics::Desc desc_{"tessellon", "test", "collections", "Collections so far.", {}};
  std::atomic<int> collections_{0};
};

double valueOf(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\n" + name + " ([^\n]+)\n"))) return -1;
  return std::stod(m[1]);
}

TEST(ConcurrentScrapes, EachGetsAWholeCycleOfItsOwn) {
  const ConnectionSource source = testing::fixedSource(testing::conninfo(Gp::V6));
  const databaseSizeScraper databaseSize(source);
  const auto collector = NewCollector(
      testing::withDatabaseSize(enabledScrapers(scraperCatalogue()), databaseSize), source);
  CountingCollector counting;
  metrics::Registry registry;
  ASSERT_FALSE(registry.registerCollector(*collector));
  ASSERT_FALSE(registry.registerCollector(counting));
  metrics::MergingGatherer merged({&registry, &metrics::defaultRegistry()});
  const http::ExpositionHandler handler(merged);

  constexpr int clients = 4, requestsEach = 3;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int r = 0; r < requestsEach; ++r) {
        http::Request request;
        request.method = "GET";
        request.path = "/metrics";
        http::Response response = handler(request);
        std::lock_guard lock(mu);
        bodies.push_back(response.status == 200 ? response.body
                                                : "status " + std::to_string(response.status));
      }
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(clients * requestsEach));
  std::set<double> cycles, collections, expected;
  for (const std::string& body : bodies) {
    EXPECT_EQ(valueOf(body, "greenplum_up"), 1) << body;
    EXPECT_GT(valueOf(body, "process_open_fds"), 0) << body;
    EXPECT_NE(body.find("\ngreenplum_cluster_state{"), std::string::npos) << body;
    EXPECT_NE(body.find("\ngreenplum_node_database_name_mb_size{"), std::string::npos) << body;
    cycles.insert(valueOf(body, "raderezar_irivurov_total_scraped"));
    collections.insert(valueOf(body, "tessellon_test_collections"));
  }
  for (int n = 1; n <= clients * requestsEach; ++n) expected.insert(n);
  // The cycles ran one after another, each counted once, each served once.
  EXPECT_EQ(cycles, expected);
  EXPECT_EQ(collections, expected);
}

}  // namespace
}  // namespace tessellon::collector
