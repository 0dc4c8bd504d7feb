#pragma once

// The order in which scrapes are answered: one at a time, as the collector
// runs its cycles anyway. The others wait here, holding no thread. Sources
// (client addresses) take turns: each source's scrapes in the order they
// arrived, and the sources with scrapes waiting one after another, so a
// source that floods the lane delays another by one cycle per turn, never by
// its whole queue. With one source, or sources that wait one scrape at a time,
// that is plain arrival order. A source has at most `perSource` scrapes
// waiting; more are refused. A waiting scrape whose deadline passes leaves the
// queue at once to be answered out of turn (its handler then finds the
// deadline gone); one without a deadline waits its turn however long it takes.

#include <chrono>
#include <cstddef>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessellon::http {

template <typename Item>
class ScrapeLane {
 public:
  using Clock = std::chrono::steady_clock;
  using Source = std::string;

  enum class Arrival {
    Now,      // its turn is now, nothing else is answered
    Waits,    // it waits for its turn
    Refused,  // its source has as many waiting as it may
  };

  // `perSource` 0: no bound.
  explicit ScrapeLane(std::size_t perSource = 0)
      : perSource_(perSource == 0 ? std::numeric_limits<std::size_t>::max() : perSource) {}

  Arrival arrive(Item item, const Source& source, std::optional<Clock::time_point> deadline) {
    if (!running_) {
      running_ = true;
      return Arrival::Now;
    }
    auto [found, fresh] = sources_.try_emplace(source);
    Queue& queue = found->second;
    if (queue.items.size() >= perSource_) return Arrival::Refused;
    if (fresh) queue.turn = ring_.insert(ring_.end(), &found->first);
    queue.items.push_back(item);
    Place place{&found->first, std::prev(queue.items.end()), std::nullopt};
    if (deadline) place.byDeadline = deadlines_.emplace(*deadline, item);
    places_.emplace(item, place);
    return Arrival::Waits;
  }

  // The scrape whose turn it was is answered: the next in turn, if any.
  std::optional<Item> finished() {
    if (ring_.empty()) {
      running_ = false;
      return std::nullopt;
    }
    Queue& queue = sources_.find(*ring_.front())->second;
    Item next = queue.items.front();
    // The source, if it still waits, goes behind the others that do.
    if (queue.items.size() > 1) ring_.splice(ring_.end(), ring_, queue.turn);
    take(next);
    return next;
  }

  // Takes out the waiting scrapes whose deadline is at or before `now`.
  std::vector<Item> expired(Clock::time_point now) {
    std::vector<Item> due;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      due.push_back(deadlines_.begin()->second);
      take(due.back());
    }
    return due;
  }

  // Takes out a waiting scrape that goes without an answer; false when it
  // was not waiting.
  bool leave(Item item) {
    if (!places_.contains(item)) return false;
    take(item);
    return true;
  }

  std::optional<Clock::time_point> nextDeadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
  }

  std::size_t waiting() const { return places_.size(); }

 private:
  struct Queue {
    std::list<Item> items;
    typename std::list<const Source*>::iterator turn;  // its place among the sources
  };
  using Deadlines = std::multimap<Clock::time_point, Item>;
  struct Place {
    const Source* source;
    typename std::list<Item>::iterator entry;
    std::optional<typename Deadlines::iterator> byDeadline;
  };

  void take(Item item) {
    auto found = places_.find(item);
    Place place = found->second;
    places_.erase(found);
    if (place.byDeadline) deadlines_.erase(*place.byDeadline);
    auto queue = sources_.find(*place.source);
    queue->second.items.erase(place.entry);
    if (queue->second.items.empty()) {
      ring_.erase(queue->second.turn);
      sources_.erase(queue);
    }
  }

  const std::size_t perSource_;
  bool running_ = false;
  // Keys stay put while their entry lives: the ring and places point at them.
  std::unordered_map<Source, Queue> sources_;
  std::list<const Source*> ring_;  // sources with scrapes waiting, whose turn comes first first
  std::unordered_map<Item, Place> places_;
  Deadlines deadlines_;
};

}  // namespace tessellon::http
