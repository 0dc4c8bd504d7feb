#pragma once

// Serialises the collector's cycles. A waiter with a deadline gives up when it
// passes. Built on a condition variable rather than std::timed_mutex: the
// latter waits through pthread_mutex_clocklock, which the thread sanitizer
// cannot see, so every unlock after a timed wait would read as a stray one.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessellon::collector {

class CycleLock {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    released_.wait(guard, [this] { return !busy_; });
    busy_ = true;
  }

  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(mu_);
    if (!released_.wait_until(guard, deadline, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mu_);
      busy_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool busy_ = false;
};

}  // namespace tessellon::collector
