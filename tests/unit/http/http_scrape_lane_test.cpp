#include "platform/server/scrape_lane.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tessellon::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One scrape's turn at a time, in arrival order; a waiting scrape leaves
// the queue once its deadline passes, and never takes a turn after that.
TEST(ScrapeLane, TurnsInArrivalOrderAndDeadlinesTakeWaitersOut) {
  const Clock::time_point t0 = Clock::now();
  ScrapeLane<int> lane;
  EXPECT_TRUE(lane.arrive(1, std::nullopt)) << "nothing runs: its turn at once";
  EXPECT_FALSE(lane.arrive(2, std::nullopt));
  EXPECT_FALSE(lane.arrive(3, t0 + 2s));
  EXPECT_FALSE(lane.arrive(4, t0 + 1s));
  EXPECT_FALSE(lane.arrive(5, t0 + 1s));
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
  EXPECT_TRUE(lane.arrive(6, t0 + 1s)) << "the lane is free again";
}

}  // namespace
}  // namespace tessellon::http
