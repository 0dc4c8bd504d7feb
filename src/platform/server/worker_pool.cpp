/*
 * Workers share one locked job queue, and each sleeps on its own stack-held Sleeper, which
 * submit() or stop() takes off idle_ before waking it.
 */
#include "platform/server/worker_pool.h"

#include <system_error>

namespace tessellon::http {

MaybeError WorkerPool::start(std::size_t threads) {
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // A partial start is accepted: if the third of four threads fails, the pool runs with two.
      if (threads_.empty()) return Error{std::string("cannot start a worker thread: ") + e.what()};
      break;
    }
  }
  return std::nullopt;
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (!idle_.empty()) {
    // Under the lock: once it may run, the woken thread may also be stopped
    // and its wake-up gone.
    Sleeper* sleeper = idle_.back();
    idle_.pop_back();
    sleeper->woken = true;
    sleeper->wake.notify_one();
  }
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
    for (Sleeper* sleeper : idle_) {
      sleeper->woken = true;
      sleeper->wake.notify_one();
    }
    idle_.clear();
  }
  // Joined without the lock, because workers need mu_ to see stopping_ and return.
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkerPool::work() {
  Sleeper self;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      while (!stopping_ && jobs_.empty()) {
        self.woken = false;
        idle_.push_back(&self);
        // A spurious wake-up leaves woken false, so idle_ never lists this thread twice. The outer
        // loop rechecks jobs_, since a busy worker may have taken the job first.
        self.wake.wait(lock, [&] { return self.woken; });
      }
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tessellon::http
