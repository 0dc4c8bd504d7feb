#include "platform/server/scrape_lane.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessellon::http {
namespace {

using Clock = std::chrono::steady_clock;
using Arrival = ScrapeLane<int>::Arrival;
using namespace std::chrono_literals;

// The order in which everything waiting is answered.
std::vector<int> drain(ScrapeLane<int>& lane) {
  std::vector<int> order;
  while (std::optional<int> next = lane.finished()) order.push_back(*next);
  return order;
}

// One scrape's turn at a time, in arrival order; a waiting scrape leaves
// the queue once its deadline passes, and never takes a turn after that.
TEST(ScrapeLane, TurnsInArrivalOrderAndDeadlinesTakeWaitersOut) {
  const Clock::time_point t0 = Clock::now();
  ScrapeLane<int> lane;
  EXPECT_EQ(lane.arrive(1, "a", std::nullopt), Arrival::Now) << "nothing runs: its turn at once";
  EXPECT_EQ(lane.arrive(2, "a", std::nullopt), Arrival::Waits);
  EXPECT_EQ(lane.arrive(3, "a", t0 + 2s), Arrival::Waits);
  EXPECT_EQ(lane.arrive(4, "a", t0 + 1s), Arrival::Waits);
  EXPECT_EQ(lane.arrive(5, "a", t0 + 1s), Arrival::Waits);
  EXPECT_EQ(lane.nextDeadline(), t0 + 1s);

  EXPECT_EQ(lane.expired(t0 + 500ms), std::vector<int>{});
  EXPECT_EQ(lane.expired(t0 + 1s), (std::vector<int>{4, 5}));
  EXPECT_EQ(lane.nextDeadline(), t0 + 2s);
  EXPECT_EQ(lane.waiting(), 2u);

  EXPECT_EQ(lane.finished(), 2);
  EXPECT_EQ(lane.finished(), 3) << "its turn came before its deadline";
  EXPECT_EQ(lane.nextDeadline(), std::nullopt);
  EXPECT_EQ(lane.expired(t0 + 3s), std::vector<int>{}) << "taken out when its turn came";
  EXPECT_EQ(lane.finished(), std::nullopt);
  EXPECT_EQ(lane.arrive(6, "a", t0 + 1s), Arrival::Now) << "the lane is free again";
}

// Sources take turns: each source's scrapes in their order, one source after
// another; a source that waits one scrape at a time (a polite Prometheus)
// keeps plain arrival order.
TEST(ScrapeLane, SourcesTakeTurns) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> arrivals;  // after 0 (from "x") runs
    std::vector<int> order;
  } cases[] = {
      {"one source: arrival order", {{1, "a"}, {2, "a"}, {3, "a"}}, {1, 2, 3}},
      {"two polite sources: arrival order", {{1, "a"}, {2, "b"}}, {1, 2}},
      {"a flood does not keep another source waiting",
       {{1, "f"}, {2, "f"}, {3, "f"}, {4, "f"}, {5, "s"}, {6, "f"}},
       {1, 5, 2, 3, 4, 6}},
      {"three sources round robin",
       {{1, "a"}, {2, "a"}, {3, "b"}, {4, "b"}, {5, "c"}, {6, "a"}},
       {1, 3, 5, 2, 4, 6}},
  };
  for (const Case& c : cases) {
    ScrapeLane<int> lane;
    ASSERT_EQ(lane.arrive(0, "x", std::nullopt), Arrival::Now);
    for (const auto& [item, source] : c.arrivals) {
      ASSERT_EQ(lane.arrive(item, source, std::nullopt), Arrival::Waits) << c.name;
    }
    EXPECT_EQ(drain(lane), c.order) << c.name;
    EXPECT_EQ(lane.waiting(), 0u) << c.name;
  }
}

// A scraper arriving behind any flood from another address is answered
// after at most the running scrape and one of the flood's.
TEST(ScrapeLane, AScraperWaitsAtMostTwoCyclesWhateverAnotherSourceSends) {
  ScrapeLane<int> lane;
  ASSERT_EQ(lane.arrive(0, "flood", std::nullopt), Arrival::Now);
  int next = 1;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 20; ++i) lane.arrive(next++, "flood", std::nullopt);
    lane.arrive(-1, "scraper", std::nullopt);
    int cycles = 1;  // the one running
    for (std::optional<int> got = lane.finished(); got && *got != -1; got = lane.finished()) {
      ++cycles;
      for (int i = 0; i < 3; ++i) lane.arrive(next++, "flood", std::nullopt);
    }
    EXPECT_LE(cycles, 2) << "round " << round;
  }
}

// A source has at most its bound waiting (the running scrape not counted);
// another source is not held back by it, and room comes back as they go.
TEST(ScrapeLane, EachSourceHasItsBound) {
  const Clock::time_point t0 = Clock::now();
  ScrapeLane<int> lane(2);
  ASSERT_EQ(lane.arrive(0, "a", std::nullopt), Arrival::Now);
  EXPECT_EQ(lane.arrive(1, "a", std::nullopt), Arrival::Waits);
  EXPECT_EQ(lane.arrive(2, "a", t0 + 1s), Arrival::Waits);
  EXPECT_EQ(lane.arrive(3, "a", std::nullopt), Arrival::Refused);
  EXPECT_EQ(lane.arrive(4, "b", std::nullopt), Arrival::Waits);
  EXPECT_EQ(lane.arrive(5, "b", std::nullopt), Arrival::Waits);
  EXPECT_EQ(lane.arrive(6, "b", std::nullopt), Arrival::Refused);

  EXPECT_EQ(lane.expired(t0 + 1s), std::vector<int>{2});
  EXPECT_EQ(lane.arrive(7, "a", std::nullopt), Arrival::Waits) << "an expired one made room";
  EXPECT_TRUE(lane.leave(5));
  EXPECT_FALSE(lane.leave(5)) << "no longer waiting";
  EXPECT_EQ(lane.arrive(8, "b", std::nullopt), Arrival::Waits) << "one that left made room";
  EXPECT_EQ(drain(lane), (std::vector<int>{1, 4, 7, 8}));
}

// Taking out the last scrape of a source that is next in turn leaves the
// turn to the others.
TEST(ScrapeLane, LeavingTakesTheSourceOutOfTheTurns) {
  ScrapeLane<int> lane;
  ASSERT_EQ(lane.arrive(0, "x", std::nullopt), Arrival::Now);
  lane.arrive(1, "a", std::nullopt);
  lane.arrive(2, "b", std::nullopt);
  lane.arrive(3, "a", std::nullopt);
  EXPECT_TRUE(lane.leave(1));
  EXPECT_TRUE(lane.leave(3));
  EXPECT_EQ(drain(lane), std::vector<int>{2});
  EXPECT_EQ(lane.arrive(4, "a", std::nullopt), Arrival::Now);
}

}  // namespace
}  // namespace tessellon::http
