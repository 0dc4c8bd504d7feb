#include "stopwatch/stopwatch.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tessellon::stopwatch {

namespace {

constexpr std::int64_t nanosPerMilli = 1'000'000;
constexpr std::string_view rule = "-----------------------------------------\n";

void padTo10(std::string& out, const std::string& field) {
  out += field;
  if (field.size() < 10) out.append(10 - field.size(), ' ');
}

[[noreturn]] void refused(const Error& err) {
  std::fprintf(stderr, "stopwatch: %s\n", err.message.c_str());
  std::abort();
}

}  // namespace

StopWatch::StopWatch(std::string id, Now now) : id_(std::move(id)), now_(std::move(now)) {}

MaybeError StopWatch::Start(std::string_view taskName) {
  if (taskName.empty()) return Error{"task name must not be empty"};
  if (!latestTaskName_.empty()) {
    return Error{"can not start new stopwatch, current task: " + latestTaskName_ + " is running"};
  }
  latestTaskName_ = taskName;
  latestStartTime_ = now_();
  return std::nullopt;
}

MaybeError StopWatch::Stop() {
  if (latestTaskName_.empty()) return Error{"can not stop StopWatch: it's not running"};
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - latestStartTime_).count();
  totalElapsed_ += elapsed;
  taskList_.push_back(taskInfo{std::move(latestTaskName_), elapsed});
  ++taskCnt_;
  latestTaskName_.clear();
  return std::nullopt;
}

void StopWatch::MustStart(std::string_view taskName) {
  if (auto err = Start(taskName)) refused(*err);
}

void StopWatch::MustStop() {
  if (auto err = Stop()) refused(*err);
}

std::string StopWatch::ShortSummary() const {
  return "StopWatch '" + id_ +
         "': running time (ms) = " + std::to_string(totalElapsed_ / nanosPerMilli) + "\n";
}

std::string StopWatch::PrettyPrint() const {
  std::string out = ShortSummary();
  out += rule;
  out += "ms        %         Task name\n";
  out += rule;
  for (const auto& task : taskList_) {
    const std::int64_t percent = totalElapsed_ == 0 ? 0 : task.taskElapsed * 100 / totalElapsed_;
    padTo10(out, std::to_string(task.taskElapsed / nanosPerMilli));
    padTo10(out, std::to_string(percent) + "%");
    out += task.taskName;
    out += '\n';
  }
  return out;
}

}  // namespace tessellon::stopwatch
