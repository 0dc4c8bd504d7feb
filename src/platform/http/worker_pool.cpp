/*
 * Threads sleep on a condition variable until a job is queued or stop is called; the queue and the
 * stop flag change only under mu_. Stopping is final: later jobs are dropped, and threads started
 * afterwards exit at once.
 */
#include "platform/http/worker_pool.h"

#include <system_error>

namespace tessellon::http {

MaybeError WorkerPool::start(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // Fewer threads than asked for are accepted as long as one is running.
      if (threads_.empty()) return Error{std::string("cannot start a worker thread: ") + e.what()};
      break;
    }
  }
  return std::nullopt;
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the lock released, so other threads can take and submit jobs meanwhile.
    job();
  }
}

}  // namespace tessellon::http
