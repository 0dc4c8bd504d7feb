#pragma once

// A fixed number of threads taking jobs in the order they were given. A job
// goes to the thread that went idle last: its stack, its allocator's arena
// and its caches are the warmest, and threads that are not needed stay asleep.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace tessellon::http {

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the threads; an error only when not one could be started.
  MaybeError start(std::size_t threads);
  void submit(std::function<void()> job);
  // Jobs not yet begun are dropped; waits for those running.
  void stop();

 private:
  // One sleeping thread's own wake-up, so that the pool chooses which one.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };

  void work();

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Sleeper*> idle_;  // the last to go idle at the back
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessellon::http
