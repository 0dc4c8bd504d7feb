#pragma once

// A fixed number of threads taking jobs in the order they were given.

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
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessellon::http
