#include "platform/metrics/sink.h"

namespace tessellon::metrics {

BoundedSink::BoundedSink(std::size_t capacity, std::size_t producers)
    : capacity_(capacity == 0 ? 1 : capacity),
      batch_(capacity_ / 2 == 0 ? 1 : capacity_ / 2),
      producersLeft_(producers) {
  queue_.reserve(capacity_);
}

void BoundedSink::push(Sample sample) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [this] { return queue_.size() < capacity_; });
  queue_.push_back(std::move(sample));
  if (queue_.size() == batch_) notEmpty_.notify_one();
}

void BoundedSink::producerDone() {
  std::lock_guard lock(mu_);
  if (producersLeft_ > 0) --producersLeft_;
  notEmpty_.notify_one();
}

// Taking half the capacity or more at once keeps the hand-over cheap: one
// lock and at most one wake-up per batch rather than per sample. Nothing is
// held back: once every producer is done the rest is taken.
bool BoundedSink::takeAll(std::vector<Sample>& batch) {
  {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return queue_.size() >= batch_ || producersLeft_ == 0; });
    if (queue_.empty()) return false;
    batch.swap(queue_);
    queue_.reserve(capacity_);
  }
  notFull_.notify_all();
  return true;
}

}  // namespace tessellon::metrics
