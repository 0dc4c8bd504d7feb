#include "platform/web/check_lane.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace tessellon::http {

std::string checkSource(std::string_view address) {
  std::string text(address);
  in6_addr ip{};
  if (::inet_pton(AF_INET6, text.c_str(), &ip) != 1) return text;
  char shown[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&ip)) {
    ::inet_ntop(AF_INET, &ip.s6_addr[12], shown, sizeof shown);
    return shown;
  }
  std::fill(std::begin(ip.s6_addr) + 8, std::end(ip.s6_addr), 0);
  ::inet_ntop(AF_INET6, &ip, shown, sizeof shown);
  return std::string(shown) + "/64";
}

// The i-th of a mark's four bits: 3 bytes of it, apart from the others',
// which a keyed digest spreads evenly.
std::size_t CheckLane::Seen::bitOf(const Mark& mark, std::size_t i) {
  const std::size_t at = 3 * i;
  const std::size_t value =
      std::size_t{mark[at]} | std::size_t{mark[at + 1]} << 8 | std::size_t{mark[at + 2]} << 16;
  return value % bitsEach;
}

CheckLane::Seen::Seen() : newer_(std::make_unique<Bits>()), older_(std::make_unique<Bits>()) {}

bool CheckLane::Seen::has(const Bits& bits, const Mark& mark) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t index = bitOf(mark, i);
    if ((bits[index / 64] >> (index % 64) & 1) == 0) return false;
  }
  return true;
}

bool CheckLane::Seen::has(const Mark& mark) const {
  return has(*newer_, mark) || has(*older_, mark);
}

void CheckLane::Seen::add(const Mark& mark) {
  if (added_ == perGeneration) {
    std::swap(newer_, older_);
    newer_->fill(0);
    added_ = 0;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t index = bitOf(mark, i);
    (*newer_)[index / 64] |= std::uint64_t{1} << (index % 64);
  }
  ++added_;
}

CheckLane::CheckLane(Limits limits) : limits_(limits) {}

CheckLane::~CheckLane() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  arrived_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool CheckLane::submit(const std::string& source, std::size_t bytes, Task check, Task done,
                       const std::optional<Mark>& mark) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  if (mark && !seen_) seen_ = std::make_unique<Seen>();
  if (mark && seen_->has(*mark) && repeats_.size() < limits_.repeats) {
    // Asked again before its outcome is known: a scraper's mark. Its line
    // takes a turn like one more source, so it delays the others by one
    // check at most.
    if (repeats_.empty()) turns_.emplace_back(std::nullopt);
    return admit(repeats_, {bytes, std::move(check), std::move(done)});
  }
  // Refused or not, these credentials have now been asked for once.
  if (mark) seen_->add(*mark);
  auto queue = bySource_.find(source);
  const std::size_t fromSource = queue == bySource_.end() ? 0 : queue->second.size();
  // The first check of a source and of the lane always fits, whatever its
  // size: no well-formed request is refused for being alone.
  const bool fits = fromSource < limits_.perSource && waiting_ < limits_.total &&
                    (waiting_ == 0 || bytes_ + bytes <= limits_.bytes);
  if (!fits) return false;
  if (queue == bySource_.end()) {
    queue = bySource_.emplace(source, std::deque<Waiting>{}).first;
    turns_.push_back(source);
  }
  return admit(queue->second, {bytes, std::move(check), std::move(done)});
}

// Under mu_: the check joins its line, and the lane's thread learns of it.
bool CheckLane::admit(std::deque<Waiting>& line, Waiting waiting) {
  ++waiting_;
  bytes_ += waiting.bytes;
  line.push_back(std::move(waiting));
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  arrived_.notify_one();
  return true;
}

std::size_t CheckLane::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t CheckLane::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void CheckLane::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    arrived_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
    if (stopping_) return;
    // The next source's oldest check; the source goes to the back of the
    // line when it has more.
    std::optional<std::string> source = std::move(turns_.front());
    turns_.pop_front();
    Waiting next{};
    if (!source) {
      next = std::move(repeats_.front());
      repeats_.pop_front();
      if (!repeats_.empty()) turns_.emplace_back(std::nullopt);
    } else {
      auto queue = bySource_.find(*source);
      next = std::move(queue->second.front());
      queue->second.pop_front();
      if (queue->second.empty()) {
        bySource_.erase(queue);
      } else {
        turns_.push_back(std::move(source));
      }
    }
    lock.unlock();
    next.check();
    next.done();
    const std::size_t held = next.bytes;
    next = {};  // the credentials go before the count says so
    lock.lock();
    --waiting_;
    bytes_ -= held;
  }
}

}  // namespace tessellon::http
