#include "platform/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tessellon::http {
namespace {

using namespace std::chrono_literals;

// Counts finished jobs and lets the test wait for a number of them.
class Done {
 public:
  void one() {
    std::lock_guard lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(WorkerPool, EveryJobRunsWhenJobsOutnumberThreads) {
  WorkerPool pool;
  ASSERT_FALSE(pool.start(4));
  Done done;
  std::atomic<int> ran{0};
  constexpr int jobs = 500;
  for (int i = 0; i < jobs; ++i) {
    pool.submit([&] {
      ran.fetch_add(1);
      done.one();
    });
  }
  ASSERT_TRUE(done.waitFor(jobs));
  EXPECT_EQ(ran.load(), jobs);
}

TEST(WorkerPool, OneThreadTakesJobsInTheOrderGiven) {
  WorkerPool pool;
  ASSERT_FALSE(pool.start(1));
  Done done;
  std::vector<int> order;  // written by the pool's one thread only
  constexpr int jobs = 50;
  for (int i = 0; i < jobs; ++i) {
    pool.submit([&, i] {
      order.push_back(i);
      done.one();
    });
  }
  ASSERT_TRUE(done.waitFor(jobs));
  pool.stop();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(jobs));
  for (int i = 0; i < jobs; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(WorkerPool, StopWaitsForTheRunningJobAndLaterJobsAreDropped) {
  WorkerPool pool;
  ASSERT_FALSE(pool.start(2));
  std::atomic<bool> started{false}, finished{false}, late{false};
  pool.submit([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  pool.stop();
  EXPECT_TRUE(finished);
  pool.submit([&] { late = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late);
}

TEST(WorkerPool, IdleThreadsAllWakeToStop) {
  WorkerPool pool;
  ASSERT_FALSE(pool.start(8));
  Done done;
  pool.submit([&] { done.one(); });
  ASSERT_TRUE(done.waitFor(1));
  pool.stop();  // hangs unless every sleeping thread is woken
}

}  // namespace
}  // namespace tessellon::http
