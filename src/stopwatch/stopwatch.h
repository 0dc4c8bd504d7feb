#pragma once

// Times the named steps of one collection cycle, one after another, and
// renders them as a small fixed-width report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tessellon::stopwatch {

struct taskInfo {
  std::string taskName;
  std::int64_t taskElapsed = 0;  // nanoseconds
};

class StopWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the stopwatch reads the time; tests pass a clock of their own.
  using Now = std::function<Clock::time_point()>;

  explicit StopWatch(std::string id, Now now = Clock::now);

  MaybeError Start(std::string_view taskName);
  MaybeError Stop();
  // For callers whose starts and stops cannot be refused: a refusal is an
  // internal fault and aborts the process.
  void MustStart(std::string_view taskName);
  void MustStop();

  std::string ShortSummary() const;
  std::string PrettyPrint() const;

  const std::string& id() const { return id_; }
  const std::string& latestTaskName() const { return latestTaskName_; }
  const std::vector<taskInfo>& taskList() const { return taskList_; }
  std::int64_t taskCnt() const { return taskCnt_; }
  std::int64_t totalElapsed() const { return totalElapsed_; }

 private:
  std::string id_;
  std::string latestTaskName_;  // empty while no task runs
  std::vector<taskInfo> taskList_;
  Clock::time_point latestStartTime_;
  std::int64_t taskCnt_ = 0;
  std::int64_t totalElapsed_ = 0;  // nanoseconds
  Now now_;
};

inline StopWatch New(std::string id) {
  return StopWatch(std::move(id));
}

}  // namespace tessellon::stopwatch
