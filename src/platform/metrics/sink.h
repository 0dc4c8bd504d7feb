#pragma once

// The bounded queue between the collectors of one gathering and the thread
// that checks their samples.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/metrics/metrics.h"

namespace tessellon::metrics {

class BoundedSink : public Sink {
 public:
  BoundedSink(std::size_t capacity, std::size_t producers);

  // Waits while capacity samples are waiting to be taken.
  void push(Sample sample) override;

  // A producer has pushed its last sample.
  void producerDone();

  // Moves every waiting sample into batch (which should be empty), waiting
  // until half the capacity is waiting or all producers are done. False once
  // all producers are done and nothing is left.
  bool takeAll(std::vector<Sample>& batch);

 private:
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::vector<Sample> queue_;
  std::size_t capacity_;
  std::size_t batch_;
  std::size_t producersLeft_;
};

}  // namespace tessellon::metrics
