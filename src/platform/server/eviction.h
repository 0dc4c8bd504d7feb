#pragma once

// Which connections go when the server runs short: out of descriptors, the
// one that does least for its client; over the memory ceiling, the ones that
// hold most. Every connection the loop owns sits in one rank, oldest first,
// so a choice never scans the connections; for descriptors a connection just
// accepted is never chosen, so a new client always gets to send its request.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tessellon::http {

class Connection;

// Where a connection stands in the eviction order; kept in the connection.
struct EvictionPlace {
  int rank = -1;  // none: not placed
  std::list<Connection*>::iterator entry;
  std::size_t counted = 0;  // its bytes as last counted
  std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now();
};

class Eviction {
 public:
  using Clock = std::chrono::steady_clock;

  // Least useful first. A connection at a worker or awaiting its check is
  // in none: a thread holds it.
  enum class Rank {
    Lingering,      // answered for the last time
    Unproven,       // no request completed on it yet, or one partly read
    StalledOutput,  // its answer waits for the client to read
    Parked,         // a scrape waiting its turn
    Idle,           // answered, kept alive, nothing pending
    Busy,
  };
  static Rank rankOf(const Connection& connection);

  // A connection this young is never chosen.
  static constexpr auto justAccepted = std::chrono::seconds(1);
  // How far into a rank a choice looks past connections just accepted.
  static constexpr std::size_t lookAhead = 64;

  // Puts the connection in its rank (at the end when its rank changed) and
  // counts its bytes anew.
  void place(Connection& connection);
  void remove(Connection& connection);

  // The connection to close so that a new one fits; null when none may go.
  Connection* forDescriptors(Clock::time_point now) const;
  // When none may go now: the one held by a thread longest, to be closed as
  // soon as it comes back (it moves to the end, so the next call names
  // another); null when none is held.
  Connection* forDescriptorsLater(Clock::time_point now);
  // The connection holding the most bytes that may be closed, however
  // young: null if none.
  Connection* forMemory() const;

  std::size_t heldBytes() const { return held_; }

 private:
  static constexpr std::size_t rankCount = static_cast<std::size_t>(Rank::Busy) + 1;
  std::array<std::list<Connection*>, rankCount> ranks_;
  // Evictable connections by the bytes they hold.
  std::set<std::pair<std::size_t, Connection*>> bySize_;
  std::size_t held_ = 0;
};

// Tells of a shortage once per episode: when nothing had to be done about it
// for a second, or after a minute of it.
class ShortageLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Something was closed for it (true) or a client was kept waiting (false).
  void note(bool closed, Clock::time_point now);
  // Logs and ends the episode when it is over (or at once with `force`).
  template <typename Say>
  void end(Clock::time_point now, bool force, const Say& say) {
    if (!since_) return;
    if (!force && now - last_ < quiet && now - *since_ < longest) return;
    say(closed_, waited_);
    since_.reset();
    closed_ = waited_ = 0;
  }
  std::optional<Clock::time_point> due() const;

 private:
  static constexpr auto quiet = std::chrono::seconds(1);
  static constexpr auto longest = std::chrono::seconds(60);
  std::optional<Clock::time_point> since_;
  Clock::time_point last_;
  std::size_t closed_ = 0;
  std::size_t waited_ = 0;
};

}  // namespace tessellon::http
