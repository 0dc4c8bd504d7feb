#include "platform/web/check_lane.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/web/web_guard.h"
#include "support/eventually.h"

namespace tessellon::http {
namespace {

using tessellon::testing::eventually;

TEST(CheckSource, CountsAnIpv6HostByItsNetwork) {
  struct Case {
    const char* address;
    const char* source;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkSource(c.address), c.source) << c.address;
}

// Holds every check until opened, and writes down which ran in what order.
class Gate {
 public:
  CheckLane::Task check(std::string name) {
    return [this, name = std::move(name)] {
      std::unique_lock lock(mu_);
      ran_.push_back(name);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForRuns(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ran_.size() >= count; });
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> ran_;
  bool open_ = false;
};

TEST(CheckLane, SourcesTakeTurnsAndAFloodFillsOnlyItsOwnShare) {
  Gate gate;
  std::atomic<int> done{0};
  auto counted = [&done] { return [&done] { ++done; }; };
  {
    CheckLane lane(CheckLane::Limits{.perSource = 3, .total = 100, .bytes = 1000});
    ASSERT_TRUE(lane.submit("flood", 10, gate.check("f0"), counted()));
    ASSERT_TRUE(gate.waitForRuns(1));  // f0 runs and holds the lane
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(lane.submit("flood", 10, gate.check("f" + std::to_string(i)), counted()));
    }
    // The running one no longer counts for its source; three more wait.
    EXPECT_FALSE(lane.submit("flood", 10, gate.check("refused"), counted()));
    EXPECT_TRUE(lane.submit("scraper", 10, gate.check("s0"), counted()));
    EXPECT_TRUE(lane.submit("other", 10, gate.check("o0"), counted()));
    EXPECT_TRUE(lane.submit("scraper", 10, gate.check("s1"), counted()));
    EXPECT_EQ(lane.waiting(), 7u);
    EXPECT_EQ(lane.bytes(), 70u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return done == 7; }));
    ASSERT_TRUE(eventually([&] { return lane.waiting() == 0; }));
    EXPECT_EQ(lane.bytes(), 0u);
  }
  // In turns, each source's own checks in their order: the scraper waited
  // for the one running only, not for the flood behind it.
  EXPECT_EQ(gate.ran(), (std::vector<std::string>{"f0", "f1", "s0", "o0", "f2", "s1", "f3"}));
}

TEST(CheckLane, RefusesPastTheTotalCountOrBytesButNeverALoneCheck) {
  Gate gate;
  CheckLane lane(CheckLane::Limits{.perSource = 10, .total = 3, .bytes = 100});
  // Alone, a check fits whatever its size.
  ASSERT_TRUE(lane.submit("a", 500, gate.check("big"), [] {}));
  ASSERT_TRUE(gate.waitForRuns(1));
  EXPECT_FALSE(lane.submit("b", 1, gate.check("no room in bytes"), [] {}));
  gate.open();
  ASSERT_TRUE(eventually([&] { return lane.waiting() == 0; }));

  Gate held;
  ASSERT_TRUE(lane.submit("a", 10, held.check("a0"), [] {}));
  ASSERT_TRUE(held.waitForRuns(1));
  EXPECT_TRUE(lane.submit("b", 10, held.check("b0"), [] {}));
  EXPECT_TRUE(lane.submit("c", 10, held.check("c0"), [] {}));
  EXPECT_FALSE(lane.submit("d", 10, held.check("no room in count"), [] {}));
  held.open();
  ASSERT_TRUE(eventually([&] { return lane.waiting() == 0; }));
  EXPECT_EQ(held.ran(), (std::vector<std::string>{"a0", "b0", "c0"}));
}

TEST(CheckLane, EndsWithChecksWaitingAndRunsNoneHalfWay) {
  Gate gate;
  std::atomic<int> done{0};
  {
    CheckLane lane;
    ASSERT_TRUE(lane.submit("a", 1, gate.check("running"), [&done] { ++done; }));
    ASSERT_TRUE(gate.waitForRuns(1));
    ASSERT_TRUE(lane.submit("a", 1, gate.check("waiting"), [&done] { ++done; }));
    gate.open();
  }
  // The one running finished; whether the next began is a race the lane's
  // end may win, but it never runs half.
  const auto ran = gate.ran();
  EXPECT_EQ(done, static_cast<int>(ran.size()));
}

CheckLane::Mark markOf(std::uint32_t seed) {
  std::mt19937 bytes(seed);  // stands for a keyed digest: spread, and the same for the same seed
  CheckLane::Mark mark{};
  for (auto& byte : mark) byte = static_cast<unsigned char>(bytes());
  return mark;
}

TEST(CheckLane, CredentialsAskedAgainGoAheadOfAFloodFromTheirOwnSource) {
  Gate gate;
  CheckLane lane(CheckLane::Limits{.perSource = 2, .total = 100, .bytes = 1000, .repeats = 2});
  const auto scraper = markOf(1), waiting = markOf(2), guess = markOf(3);
  ASSERT_TRUE(lane.submit(
      "host", 10, gate.check("f0"), [] {}, markOf(100)));
  ASSERT_TRUE(gate.waitForRuns(1));
  ASSERT_TRUE(lane.submit(
      "host", 10, gate.check("w0"), [] {}, waiting));
  ASSERT_TRUE(lane.submit(
      "host", 10, gate.check("f1"), [] {}, markOf(101)));
  struct Ask {
    const char* name;
    std::optional<CheckLane::Mark> mark;
    bool accepted;
  };
  const Ask asks[] = {
      {"s0", scraper, false},    // first ask, no room: remembered
      {"g0", guess, false},      // a new guess, no room
      {"none", {}, false},       // no mark, no room
      {"s1", scraper, true},     // asked again: the line of repeats
      {"w1", waiting, true},     // asked again while still waiting
      {"s2", scraper, false},    // the line of repeats is full, the source too
      {"g1", markOf(4), false},  // another new guess
  };
  for (const Ask& ask : asks) {
    EXPECT_EQ(lane.submit(
                  "host", 10, gate.check(ask.name), [] {}, ask.mark),
              ask.accepted)
        << ask.name;
  }
  EXPECT_EQ(lane.waiting(), 5u);
  EXPECT_EQ(lane.bytes(), 50u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return lane.waiting() == 0; }));
  EXPECT_EQ(lane.bytes(), 0u);
  // The repeats take turns with the source, as one more source would.
  EXPECT_EQ(gate.ran(), (std::vector<std::string>{"f0", "w0", "s1", "f1", "w1"}));
}

TEST(CheckLane, ForgetsTheOldestMarksSoAFloodOfGuessesGainsFewTurns) {
  Gate gate;
  // Room for every repeat, so that each guess taken for one asked before shows.
  CheckLane lane(CheckLane::Limits{.perSource = 1, .total = 10, .bytes = 1000, .repeats = 1 << 20});
  ASSERT_TRUE(lane.submit("host", 1, gate.check("running"), [] {}));
  ASSERT_TRUE(gate.waitForRuns(1));
  ASSERT_TRUE(lane.submit("host", 1, gate.check("waiting"), [] {}));
  const auto first = markOf(1);
  EXPECT_FALSE(lane.submit(
      "host", 1, gate.check("first"), [] {}, first));
  // Four generations of new guesses, each refused for want of room: a filter
  // that never forgot would take one in 20 for a repeat by the end.
  constexpr std::uint32_t guesses = 4 * 16384;
  std::size_t ahead = 0;
  for (std::uint32_t n = 2; n < 2 + guesses; ++n) {
    ahead += lane.submit(
                 "host", 1, [] {}, [] {}, markOf(n))
                 ? 1
                 : 0;
  }
  EXPECT_LT(ahead, guesses / 100);
  EXPECT_FALSE(lane.submit(
      "host", 1, gate.check("first again"), [] {}, first));
  gate.open();
  ASSERT_TRUE(eventually([&] { return lane.waiting() == 0; }));
}

// bcrypt of "secret" at cost 4.
const std::string secretHash = "$2b$04$B4LY.9sxaSfDZgJAMQ07BefYyOuntMvMDlmOpbTns6tVMMtOl6Jum";

Request withAuthorization(const std::string& authorization) {
  Request request;
  request.method = "GET";
  request.path = "/metrics";
  request.headers.emplace_back("Authorization", authorization);
  return request;
}

TEST(WebGuard, ChecksOnItsLaneThenAnswersAndKeepsTheLoginAcrossAReload) {
  WebConfig config;
  config.basicAuthUsers = {{"alice", secretHash}};
  WebGuard guard(config);
  const Handler inner = [](const Request&) { return plainTextResponse(200, "metrics\n"); };
  const Request good = withAuthorization("Basic YWxpY2U6c2VjcmV0");  // alice:secret
  const Request bad = withAuthorization("Basic YWxpY2U6bm9wZQ==");   // alice:nope

  for (const Request* request : {&good, &bad}) {
    ASSERT_TRUE(guard.needsSlowCheck(*request));
    std::promise<void> checked;
    ASSERT_TRUE(guard.startSlowCheck(*request, "::1", [&checked] { checked.set_value(); }));
    ASSERT_EQ(checked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(guard.needsSlowCheck(*request));
  }
  EXPECT_EQ(guard.serve(good, inner).status, 200);
  EXPECT_EQ(guard.serve(bad, inner).status, 401);
  EXPECT_TRUE(eventually([&] { return guard.waitingCheckBytes() == 0; }));

  // Nothing to check: done at once.
  bool done = false;
  EXPECT_TRUE(guard.startSlowCheck(withAuthorization("Bearer x"), "::1", [&done] { done = true; }));
  EXPECT_TRUE(done);

  // A header more and the same user: the login is still remembered.
  config.headers = {{"X-Frame-Options", "deny"}};
  guard.reload(config);
  EXPECT_FALSE(guard.needsSlowCheck(good));
  EXPECT_TRUE(guard.admitsWithoutCheck(good));
  EXPECT_EQ(guard.serve(good, inner).status, 200);
  EXPECT_EQ(*guard.headers(), config.headers);
}

TEST(WebGuard, AScrapersLoginAskedAgainIsCheckedDespiteAFloodFromItsAddress) {
  WebConfig config;
  config.basicAuthUsers = {{"alice", secretHash}};
  WebGuard guard(config, CheckLane::Limits{.perSource = 1});
  const Request good = withAuthorization("Basic YWxpY2U6c2VjcmV0");    // alice:secret
  const Request guess1 = withAuthorization("Basic YWxpY2U6bm9wZQ==");  // alice:nope
  const Request guess2 = withAuthorization("Basic YWxpY2U6bm9wZTI=");  // alice:nope2
  const Request guess3 = withAuthorization("Basic YWxpY2U6bm9wZTM=");  // alice:nope3
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> done;
  auto finished = [&](std::string name, bool hold) {
    return [&, name = std::move(name), hold] {
      std::unique_lock lock(mu);
      done.push_back(name);
      changed.notify_all();
      if (hold) changed.wait(lock, [&] { return open; });
    };
  };
  ASSERT_TRUE(guard.startSlowCheck(guess1, "192.0.2.7", finished("guess1", true)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !done.empty(); }));
  }
  // The lane is held; the address has its one check waiting.
  ASSERT_TRUE(guard.startSlowCheck(guess2, "192.0.2.7", finished("guess2", false)));
  EXPECT_FALSE(guard.startSlowCheck(good, "192.0.2.7", finished("refused", false)));
  EXPECT_FALSE(guard.startSlowCheck(guess3, "192.0.2.7", finished("refused", false)));
  EXPECT_TRUE(guard.startSlowCheck(good, "192.0.2.7", finished("good", false)));
  {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return guard.waitingCheckBytes() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(done, (std::vector<std::string>{"guess1", "guess2", "good"}));
  EXPECT_TRUE(guard.admitsWithoutCheck(good));
}

}  // namespace
}  // namespace tessellon::http
