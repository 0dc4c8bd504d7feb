/*
 * Keeps each placed connection in one rank list and, unless its rank is Busy, also in a set
 * ordered by bytes held, with a running total of those bytes. Both hold bare pointers, so remove()
 * has to run before a connection is freed. The choosing functions read only what the last place()
 * recorded, so a changed connection must be placed again to count as it now is.
 */
#include "platform/server/eviction.h"

#include "platform/server/connection.h"

namespace tessellon::http {
namespace {

// Walks a rank from its oldest end past connections just accepted.
Connection* oldestSettled(const std::list<Connection*>& rank, Eviction::Clock::time_point now) {
  std::size_t looked = 0;
  for (Connection* connection : rank) {
    if (now - connection->eviction.acceptedAt >= Eviction::justAccepted) return connection;
    // Order is by entry into the rank, not by age: an older connection behind 64 young ones is not
    // found.
    if (++looked == Eviction::lookAhead) break;
  }
  return nullptr;
}

}  // namespace

Eviction::Rank Eviction::rankOf(const Connection& connection) {
  if (connection.lingering) return Rank::Lingering;
  switch (connection.stage) {
    case Connection::Stage::Parked:
      return Rank::Parked;
    case Connection::Stage::Checking:
    case Connection::Stage::Answered:
      return Rank::Busy;
    case Connection::Stage::Loop:
      break;
  }
  if (connection.hasOutput()) return Rank::StalledOutput;
  if (!connection.answeredOnce || connection.parser.started() || !connection.input().empty()) {
    return Rank::Unproven;
  }
  return Rank::Idle;
}

void Eviction::place(Connection& connection) {
  EvictionPlace& at = connection.eviction;
  const auto rank = static_cast<int>(rankOf(connection));
  // Once with a thread, its bytes are the thread's to change: counted when
  // it was handed over, and again when it comes back.
  if (rank == static_cast<int>(Rank::Busy) && at.rank == rank) return;
  if (rank != at.rank) {
    // The entry belongs to the old rank's list, so at.rank must keep its old value until the end.
    if (at.rank >= 0) ranks_[static_cast<std::size_t>(at.rank)].erase(at.entry);
    auto& list = ranks_[static_cast<std::size_t>(rank)];
    at.entry = list.insert(list.end(), &connection);
  }
  const std::size_t bytes = connection.heldBytes();
  const bool wasEvictable = at.rank >= 0 && at.rank != static_cast<int>(Rank::Busy);
  const bool evictable = rank != static_cast<int>(Rank::Busy);
  // The set is keyed by the old count: growing from 4000 to 9000 bytes erases the 4000 entry, adds
  // one of 9000 and raises the total by 5000.
  if (wasEvictable && (!evictable || bytes != at.counted)) bySize_.erase({at.counted, &connection});
  if (evictable && (!wasEvictable || bytes != at.counted)) bySize_.emplace(bytes, &connection);
  held_ = held_ - (at.rank >= 0 ? at.counted : 0) + bytes;
  at.counted = bytes;
  at.rank = rank;
}

void Eviction::remove(Connection& connection) {
  EvictionPlace& at = connection.eviction;
  if (at.rank < 0) return;
  ranks_[static_cast<std::size_t>(at.rank)].erase(at.entry);
  if (at.rank != static_cast<int>(Rank::Busy)) bySize_.erase({at.counted, &connection});
  held_ -= at.counted;
  at.rank = -1;
  at.counted = 0;
}

Connection* Eviction::forDescriptors(Clock::time_point now) const {
  for (std::size_t rank = 0; rank < static_cast<std::size_t>(Rank::Busy); ++rank) {
    if (Connection* chosen = oldestSettled(ranks_[rank], now)) return chosen;
  }
  return nullptr;
}

Connection* Eviction::forDescriptorsLater(Clock::time_point now) {
  auto& busy = ranks_[static_cast<std::size_t>(Rank::Busy)];
  Connection* chosen = oldestSettled(busy, now);
  // Chosen ones move to the end, so meeting a marked one means no unmarked one was found before
  // it. The splice keeps the stored entry valid.
  if (chosen == nullptr || chosen->closeWhenBack) return nullptr;
  busy.splice(busy.end(), busy, chosen->eviction.entry);
  return chosen;
}

Connection* Eviction::forMemory() const {
  return bySize_.empty() ? nullptr : bySize_.rbegin()->second;
}

void ShortageLog::note(bool closed, Clock::time_point now) {
  if (!since_) since_ = now;
  last_ = now;
  ++(closed ? closed_ : waited_);
}

std::optional<ShortageLog::Clock::time_point> ShortageLog::due() const {
  if (!since_) return std::nullopt;
  // Noted first at 0 s and last at 59.5 s, an episode is due at 60 s, not 60.5 s.
  return std::min(last_ + quiet, *since_ + longest);
}

}  // namespace tessellon::http
