/*
 * Drives StopWatch through Start and Stop on a hand-moved clock, so elapsed times are exact and
 * reports can be compared as whole strings. Most tests go through timeTask, which starts a task,
 * advances the clock and stops it; reportOf repeats that for a list and returns the printed
 * report. The refusal tests check the error text and that the recorded state stays put. The last
 * test uses the default clock and expects the process to die on a refused call.
 */
#include "stopwatch/stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessellon::stopwatch {
namespace {

using std::chrono::nanoseconds;

// A clock that moves only when the test says so.
struct FakeClock {
  StopWatch::Clock::time_point now{};
  StopWatch::Now fn() {
    // The lambda holds a pointer to this object, so the clock must outlive the stopwatch and stay
    // at its address. The tests declare the clock first, which means it is destroyed last.
    return [this] { return now; };
  }
};

struct Task {
  std::string name;
  std::int64_t nanos;
};

// Times one task of the given length on the fake clock.
void timeTask(StopWatch& watch, FakeClock& clock, const std::string& name, std::int64_t nanos) {
  // A result that converts to true is an error, so EXPECT_FALSE asserts success.
  EXPECT_FALSE(watch.Start(name)) << name;
  clock.now += nanoseconds(nanos);
  EXPECT_FALSE(watch.Stop()) << name;
}

// Runs the tasks one after another on a fresh stopwatch, with a gap of idle
// time between them that must not count.
std::string reportOf(const std::vector<Task>& tasks) {
  FakeClock clock;
  StopWatch watch("scrape", clock.fn());
  for (const auto& task : tasks) {
    // This also runs before the first task. Were idle time counted, the two zero-length tasks
    // would report 14 ms instead of 0.
    clock.now += nanoseconds(7'000'000);  // idle between tasks
    timeTask(watch, clock, task.name, task.nanos);
  }
  return watch.PrettyPrint();
}

// The ms and % columns are ten characters wide, and the rows expected below are padded to match.
const std::string header =
    "-----------------------------------------\n"
    "ms        %         Task name\n"
    "-----------------------------------------\n";

TEST(StopWatchReport, RendersTasksInStopOrder) {
  struct Case {
    std::string label;
    std::vector<Task> tasks;
    std::string want;
  };
  // Milliseconds and percentages are both cut, not rounded, and are worked out from nanoseconds.
  // The three tasks sum to 153.5 ms, shown as 153, though their printed values 3, 100 and 49 add
  // up to 152; 100.6 / 153.5 is 65.5%, shown as 65, and the percentages add up to 98. A zero total
  // must give 0% rather than divide by zero. An eleven-digit value overfills its column and runs
  // straight into the percentage.
  const std::vector<Case> cases{
      {"no task", {}, "StopWatch 'scrape': running time (ms) = 0\n" + header},
      {"three tasks",
       {{"check connections", 3'000'000},
        {"scraping: locks_scraper", 100'600'000},
        {"scraping: connections_scraper", 49'900'000}},
       "StopWatch 'scrape': running time (ms) = 153\n" + header +
           "3         1%        check connections\n"
           "100       65%       scraping: locks_scraper\n"
           "49        32%       scraping: connections_scraper\n"},
      {"milliseconds truncate",
       {{"a", 1'999'999}, {"b", 999'999}},
       "StopWatch 'scrape': running time (ms) = 2\n" + header +
           "1         66%       a\n"
           "0         33%       b\n"},
      {"all time in one task",
       {{"only", 5'000'000}},
       "StopWatch 'scrape': running time (ms) = 5\n" + header + "5         100%      only\n"},
      {"zero durations give zero percent",
       {{"a", 0}, {"b", 0}},
       "StopWatch 'scrape': running time (ms) = 0\n" + header +
           "0         0%        a\n"
           "0         0%        b\n"},
      {"long fields are not cut",
       {{"long", 12'345'678'901'234'567}},
       "StopWatch 'scrape': running time (ms) = 12345678901\n" + header +
           "12345678901100%      long\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportOf(c.tasks), c.want) << c.label;
  }
}

// The sum is taken before cutting to milliseconds: 2.5 + 1.6 = 4.1 ms prints as 4, whereas adding
// the cut values 2 and 1 would print 3. The idle second between the tasks must not appear.
TEST(StopWatchReport, TotalIsSumOfTasksAndSummaryIsFirstLine) {
  FakeClock clock;
  StopWatch watch("cycle", clock.fn());
  timeTask(watch, clock, "a", 2'500'000);
  clock.now += nanoseconds(1'000'000'000);
  timeTask(watch, clock, "b", 1'600'000);

  EXPECT_EQ(watch.totalElapsed(), 4'100'000);
  EXPECT_EQ(watch.taskCnt(), 2);
  EXPECT_EQ(watch.ShortSummary(), "StopWatch 'cycle': running time (ms) = 4\n");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(watch.PrettyPrint().rfind(watch.ShortSummary(), 0), 0u);
  // Stops the test here if the size is wrong, before the indexing below could run past the end.
  ASSERT_EQ(watch.taskList().size(), 2u);
  EXPECT_EQ(watch.taskList()[0].taskName, "a");
  EXPECT_EQ(watch.taskList()[0].taskElapsed, 2'500'000);
  EXPECT_EQ(watch.taskList()[1].taskName, "b");
  EXPECT_EQ(watch.taskList()[1].taskElapsed, 1'600'000);
}

// A refused call leaves the stopwatch exactly as it was.
TEST(StopWatchRefusals, RefuseWithTextAndChangeNothing) {
  struct Case {
    std::string label;
    bool running;  // whether "check connections" runs before the call
    bool start;    // Start(name) when true, Stop() otherwise
    std::string name;
    std::string want;
  };
  // The second row fixes the order of the checks: with an empty name and a task running, the
  // complaint is about the name.
  const std::vector<Case> cases{
      {"empty name while idle", false, true, "", "task name must not be empty"},
      {"empty name while running", true, true, "", "task name must not be empty"},
      {"start while running", true, true, "scraping: x",
       "can not start new stopwatch, current task: check connections is running"},
      {"stop while idle", false, false, "", "can not stop StopWatch: it's not running"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    StopWatch watch("scrape", clock.fn());
    // A finished task gives the report a row and a total that a faulty refusal could disturb, and
    // is why the count stays at 1 below.
    timeTask(watch, clock, "first", 1'000'000);
    if (c.running) {
      ASSERT_FALSE(watch.Start("check connections"));
    }
    const std::string before = watch.PrettyPrint();
    const std::string runningBefore = watch.latestTaskName();

    // Time moves before the refused call, so wrongly recording the running task would add 5 ms to
    // the report. It also means PrettyPrint must leave out the time of a task still running, or
    // the comparison with the earlier text would fail.
    clock.now += nanoseconds(5'000'000);
    const MaybeError err = c.start ? watch.Start(c.name) : watch.Stop();
    ASSERT_TRUE(err) << c.label;
    EXPECT_EQ(err->message, c.want) << c.label;
    EXPECT_EQ(watch.PrettyPrint(), before) << c.label;
    EXPECT_EQ(watch.latestTaskName(), runningBefore) << c.label;
    EXPECT_EQ(watch.taskCnt(), 1) << c.label;
  }
}

// Here the refusal follows a completed Stop, so a repeated call must not append the last task
// again or add its 3 ms twice.
TEST(StopWatchRefusals, SecondStopIsRefusedAndListKeepsOneEntry) {
  FakeClock clock;
  StopWatch watch("scrape", clock.fn());
  timeTask(watch, clock, "check connections", 3'000'000);
  const MaybeError second = watch.Stop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "can not stop StopWatch: it's not running");
  ASSERT_EQ(watch.taskList().size(), 1u);
  EXPECT_EQ(watch.totalElapsed(), 3'000'000);
}

TEST(StopWatchRefusals, MustStartAbortsOnRefusal) {
  StopWatch watch("scrape");
  watch.MustStart("check connections");
  // The statement runs in a child process, so the abort leaves this process's stopwatch still
  // running the first task, and the MustStop below succeeds. The text is a pattern searched for in
  // the child's error output.
  EXPECT_DEATH(watch.MustStart("again"), "current task: check connections is running");
  watch.MustStop();
  EXPECT_DEATH(watch.MustStop(), "it's not running");
}

}  // namespace
}  // namespace tessellon::stopwatch
