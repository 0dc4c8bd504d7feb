#include "platform/server/eviction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/server/connection.h"

namespace tessellon::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Connections in the states the loop leaves them in, settled (accepted long
// enough ago) unless a test says otherwise.
class EvictionTest : public ::testing::Test {
 protected:
  Connection& make(const std::string& state) {
    auto& connection = *owned_.emplace_back(std::make_unique<Connection>(Socket(), false));
    connection.eviction.acceptedAt = now_ - 5s;
    if (state == "idle" || state == "stalled output" || state == "parked" ||
        state == "second request partly read" || state == "lingering") {
      connection.answeredOnce = true;
    }
    if (state == "stalled output") connection.queue("HTTP/1.1 200 OK\r\n");
    if (state == "parked") connection.stage = Connection::Stage::Parked;
    if (state == "at a worker") connection.stage = Connection::Stage::Answered;
    if (state == "checking") connection.stage = Connection::Stage::Checking;
    if (state == "lingering") connection.lingering = true;
    if (state == "second request partly read" || state == "first request partly read") {
      connection.consume(connection.parser.feed("GET /metrics HTTP/1.1\r\nHo"));
    }
    eviction_.place(connection);
    return connection;
  }

  // The order in which the connections would be closed for descriptors.
  std::vector<Connection*> closingOrder() {
    std::vector<Connection*> order;
    while (Connection* victim = eviction_.forDescriptors(now_)) {
      order.push_back(victim);
      eviction_.remove(*victim);
    }
    return order;
  }

  Clock::time_point now_ = Clock::now();
  std::vector<std::unique_ptr<Connection>> owned_;
  Eviction eviction_;
};

// Done ones first, then those that never completed a request (or are
// partway through one), stalled answers, parked scrapes, and last the idle
// kept-alive connections that were answered; one held by a thread never.
TEST_F(EvictionTest, RanksFromLeastUsefulToIdleAnsweredOnes) {
  Connection& idle = make("idle");
  Connection& parked = make("parked");
  Connection& worker = make("at a worker");
  Connection& stalled = make("stalled output");
  Connection& silent = make("silent");
  Connection& checking = make("checking");
  Connection& secondPartly = make("second request partly read");
  Connection& lingering = make("lingering");
  Connection& firstPartly = make("first request partly read");
  EXPECT_EQ(closingOrder(), (std::vector<Connection*>{&lingering, &silent, &secondPartly,
                                                      &firstPartly, &stalled, &parked, &idle}));
  EXPECT_EQ(Eviction::rankOf(worker), Eviction::Rank::Busy);
  EXPECT_EQ(Eviction::rankOf(checking), Eviction::Rank::Busy);
}

// Within a rank the one longest in it goes first; a connection that changes
// rank goes to the end of its new one, and one staying put keeps its place.
TEST_F(EvictionTest, OldestInItsRankFirst) {
  Connection& a = make("idle");
  Connection& b = make("idle");
  Connection& c = make("silent");
  eviction_.place(a);  // still idle: keeps its place before b
  c.answeredOnce = true;
  eviction_.place(c);  // answered: idle now, after b
  Connection& d = make("silent");
  EXPECT_EQ(closingOrder(), (std::vector<Connection*>{&d, &a, &b, &c}));
}

// A connection just accepted is never chosen, however useless it looks: the
// next one of its rank or of a later rank goes instead, and when all are
// young, none does.
TEST_F(EvictionTest, NeverOneJustAccepted) {
  Connection& young = make("silent");
  young.eviction.acceptedAt = now_;
  Connection& idle = make("idle");
  EXPECT_EQ(eviction_.forDescriptors(now_), &idle);
  eviction_.remove(idle);
  EXPECT_EQ(eviction_.forDescriptors(now_), nullptr);
  EXPECT_EQ(eviction_.forDescriptors(now_ + Eviction::justAccepted), &young);
}

// The bytes held are summed as connections change and go; for memory the
// largest evictable holder is chosen, young or not.
TEST_F(EvictionTest, MemoryCountsHeldBytesAndChoosesTheLargest) {
  Connection& small = make("idle");
  Connection& big = make("stalled output");
  big.eviction.acceptedAt = now_;
  Connection& busy = make("at a worker");
  const std::size_t before = eviction_.heldBytes();
  EXPECT_EQ(before, small.heldBytes() + big.heldBytes() + busy.heldBytes());

  big.queue(std::string(100000, 'x'));
  eviction_.place(big);
  EXPECT_EQ(eviction_.heldBytes(), before + 100000);
  EXPECT_EQ(eviction_.forMemory(), &big);

  busy.queue(std::string(200000, 'y'));
  eviction_.place(busy);
  EXPECT_EQ(eviction_.forMemory(), &big) << "a connection held by a worker cannot go";
  eviction_.remove(big);
  EXPECT_EQ(eviction_.forMemory(), &small);
  eviction_.remove(small);
  eviction_.remove(busy);
  EXPECT_EQ(eviction_.heldBytes(), 0u);
  EXPECT_EQ(eviction_.forMemory(), nullptr);
}

}  // namespace
}  // namespace tessellon::http
