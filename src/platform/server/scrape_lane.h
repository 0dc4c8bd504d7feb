#pragma once

// The order in which scrapes are answered: one at a time, in the order they
// arrived, as the collector runs its cycles anyway. The others wait here,
// holding no thread. A waiting scrape whose deadline passes leaves the queue
// at once to be answered out of turn (its handler then finds the deadline
// gone); one without a deadline waits its turn however long it takes.

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <vector>

namespace tessellon::http {

template <typename Item>
class ScrapeLane {
 public:
  using Clock = std::chrono::steady_clock;

  // True: its turn is now, nothing else is answered. False: it waits.
  bool arrive(Item item, std::optional<Clock::time_point> deadline) {
    if (!running_) {
      running_ = true;
      return true;
    }
    waiting_.push_back(Waiting{item, {}});
    if (deadline)
      waiting_.back().byDeadline = deadlines_.emplace(*deadline, std::prev(waiting_.end()));
    return false;
  }

  // The scrape whose turn it was is answered: the next in turn, if any.
  std::optional<Item> finished() {
    if (waiting_.empty()) {
      running_ = false;
      return std::nullopt;
    }
    Waiting next = waiting_.front();
    if (next.byDeadline) deadlines_.erase(*next.byDeadline);
    waiting_.pop_front();
    return next.item;
  }

  // Takes out the waiting scrapes whose deadline is at or before `now`.
  std::vector<Item> expired(Clock::time_point now) {
    std::vector<Item> due;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      auto waiting = deadlines_.begin()->second;
      due.push_back(waiting->item);
      waiting_.erase(waiting);
      deadlines_.erase(deadlines_.begin());
    }
    return due;
  }

  std::optional<Clock::time_point> nextDeadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
  }

  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting;
  using Deadlines = std::multimap<Clock::time_point, typename std::list<Waiting>::iterator>;
  struct Waiting {
    Item item;
    std::optional<typename Deadlines::iterator> byDeadline;
  };

  bool running_ = false;
  std::list<Waiting> waiting_;
  Deadlines deadlines_;
};

}  // namespace tessellon::http
