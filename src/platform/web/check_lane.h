#pragma once

// Slow credential checks waiting for their turn, apart from the threads that
// answer. They run one at a time, taking turns between the clients' sources,
// so a flood of new wrong passwords from one place delays the check of a
// scraper elsewhere by one check at most. The waiting is bounded per source
// and in all, by count and by bytes; beyond, a check is refused at once.
// Each waiting check holds only what it needs (the credentials), never the
// request.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tessellon::http {

// What the checks of a client are counted under: its IPv4 address, or the
// /64 network of its IPv6 address (one host holds a whole /64). IPv4 mapped
// into IPv6 counts as IPv4; anything else unparsed is taken as it is.
std::string checkSource(std::string_view address);

class CheckLane {
 public:
  struct Limits {
    std::size_t perSource = 16;  // checks waiting for one source at most
    std::size_t total = 1024;    // and for all together
    std::size_t bytes = std::size_t{16} << 20;
  };
  using Task = std::function<void()>;

  explicit CheckLane(Limits limits);
  CheckLane() : CheckLane(Limits{}) {}
  // Checks still waiting are dropped, their `done` never run.
  ~CheckLane();
  CheckLane(const CheckLane&) = delete;
  CheckLane& operator=(const CheckLane&) = delete;

  // Runs `check`, then `done`, on the lane's thread, in the turn of
  // `source`; `bytes` is what the two hold. False, and nothing runs, when
  // that would pass a limit.
  bool submit(const std::string& source, std::size_t bytes, Task check, Task done);

  // What the waiting and running checks hold, by the count given to submit.
  std::size_t bytes() const;
  std::size_t waiting() const;

 private:
  struct Waiting {
    std::size_t bytes;
    Task check;
    Task done;
  };
  void run();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::map<std::string, std::deque<Waiting>, std::less<>> bySource_;
  std::deque<std::string> turns_;  // sources with checks waiting, next first
  std::size_t waiting_ = 0;
  std::size_t bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started with the first check
};

}  // namespace tessellon::http
