#include "platform/tls/heap_trim.h"

#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

namespace tessellon::http {
namespace {

// Opens and closes connections in steps (+n opens n, -n closes n) and counts
// the trims.
int trimsAfter(const std::vector<int>& steps) {
  int trims = 0;
  PeakTrim trim([&trims] { ++trims; });
  for (int step : steps) {
    for (int i = 0; i < (step < 0 ? -step : step); ++i) step < 0 ? trim.closed() : trim.opened();
  }
  return trims;
}

TEST(PeakTrim, TrimsOnlyWhenAFloodHasHalfGone) {
  const int flood = static_cast<int>(PeakTrim::smallestFlood);
  struct Case {
    const char* name;
    std::vector<int> steps;
    int trims;
  };
  const Case cases[] = {
      {"no flood: connections come and go", {+10, -10, +10, -10, +100, -100}, 0},
      {"a flood that stays", {+flood * 4}, 0},
      {"a flood not yet half gone", {+flood, -(flood / 2 - 1)}, 0},
      {"a flood half gone", {+flood, -(flood / 2)}, 1},
      {"a flood that goes: once per halving while it is large, once when quiet",
       {+flood * 4, -flood * 4},
       4},  // at 2, 1 and 1/2 floods left, then at the quiet level
      {"a flood that goes down to the quiet level and stays",
       {+flood, -(flood - static_cast<int>(PeakTrim::quiet)), +10, -10},
       2},
      {"closing more than was opened", {+1, -5}, 0},
      {"two floods, one after the other", {+flood, -flood, +flood, -flood}, 4},
      {"many short visits never add up to a flood",
       {+1, -1, +1, -1, +1, -1, +1, -1, +1, -1, +1, -1},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimsAfter(c.steps), c.trims);
  }
}

TEST(PeakTrim, CountsFromManyThreads) {
  std::atomic<int> trims{0};
  PeakTrim trim([&trims] { ++trims; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&trim] {
      for (std::size_t i = 0; i < PeakTrim::smallestFlood; ++i) trim.opened();
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&trim] {
      for (std::size_t i = 0; i < PeakTrim::smallestFlood; ++i) trim.closed();
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 floods' worth gone: trimmed at 4, 2, 1 and 1/2 left, then when quiet.
  EXPECT_EQ(trims.load(), 5);
}

}  // namespace
}  // namespace tessellon::http
