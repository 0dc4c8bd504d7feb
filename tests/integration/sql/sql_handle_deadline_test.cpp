// A handle's overall deadline: it bounds connecting (to a server that accepts
// and never answers), statements blocked on a lock and the reading of rows;
// what it cuts short is cancelled, so no server session stays behind.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/sql/sql.h"
#include "support/exporter_process.h"
#include "support/test_cluster.h"

namespace tessellon::sql {
namespace {

using namespace std::chrono_literals;
using testing::Gp;

constexpr const char* kExceeded = "scrape deadline of 0.5s exceeded";
// Far beyond any deadline here: a call that waited for it has hung.
constexpr auto kHung = 15s;

Deadline in(Clock::duration d, std::string text = kExceeded) {
  return Deadline{Clock::now() + d, std::move(text)};
}

// Server sessions of the fixture's version 6 role, counted from another
// session; polls, since a session ends shortly after its client has gone.
bool noSessionOfTheRoleWithin(std::chrono::seconds patience) {
  const std::string count = "select count(*) from pg_catalog.pg_stat_activity where usename = '" +
                            testing::role(Gp::V6) + "'";
  const auto until = Clock::now() + patience;
  while (testing::superExec(count) != "0") {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A session that holds ACCESS EXCLUSIVE on the fixture's gp_id until it ends,
// so every statement reading it waits.
class GpIdLocked {
 public:
  GpIdLocked() : holder_(Handle::open(testing::superConninfo())) {
    auto q = holder_->query("begin; lock table public.gp_id in access exclusive mode");
    EXPECT_FALSE(q.error) << q.error->message;
    q.value.close();
  }
  ~GpIdLocked() { holder_->close(); }

 private:
  std::unique_ptr<Handle> holder_;
};

TEST(SqlHandleDeadline, ConnectingToAServerThatNeverAnswersEndsAtTheEarlierLimit) {
  testing::BoundPort silent(/*listening=*/true);  // the kernel accepts; nothing answers
  ASSERT_TRUE(silent.ok());
  const std::string server = "host=127.0.0.1 port=" + std::to_string(silent.port()) +
                             " user=nobody dbname=nothing sslmode=disable";
  struct Case {
    const char* name;
    std::string connectionString;
    std::optional<Deadline> deadline;
    const char* want;
  };
  const Case cases[] = {
      {"the deadline", server, in(500ms), kExceeded},
      {"connect_timeout before the deadline", server + " connect_timeout=2", in(kHung),
       "timeout expired"},
      {"the deadline before connect_timeout", server + " connect_timeout=10", in(500ms), kExceeded},
      {"no deadline: libpq's own connect_timeout", server + " connect_timeout=2", std::nullopt,
       "timeout expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = Handle::open(c.connectionString);
    handle->setDeadline(c.deadline);
    const auto start = Clock::now();
    auto e = handle->ping();
    ASSERT_TRUE(e);
    EXPECT_NE(e->message.find(c.want), std::string::npos) << e->message;
    EXPECT_LT(Clock::now() - start, kHung);
    // Once passed, the deadline refuses at once, without another attempt.
    if (c.deadline && c.deadline->passed()) {
      auto q = handle->query("select 1");
      ASSERT_TRUE(q.error);
      EXPECT_EQ(q.error->message, kExceeded);
    }
  }
}

TEST(SqlHandleDeadline, StatementBlockedOnALockIsCancelledAndItsSessionEnds) {
  GpIdLocked locked;
  auto handle = Handle::open(testing::url(Gp::V6));
  ASSERT_FALSE(handle->ping());
  handle->setDeadline(in(500ms));
  const auto start = Clock::now();
  auto q = handle->query("select count(*) from public.gp_id");
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->message, kExceeded);
  EXPECT_LT(Clock::now() - start, kHung);
  // The handle is not even closed yet: the cancel and the given-up connection
  // ended the session, which would otherwise wait for the lock.
  EXPECT_TRUE(noSessionOfTheRoleWithin(10s));
  auto ping = handle->ping();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->message, kExceeded);
}

TEST(SqlHandleDeadline, TheEarlierOfTheQuerysOwnAndTheHandlesDeadlineApplies) {
  GpIdLocked locked;
  auto handle = Handle::open(testing::url(Gp::V6));
  handle->setDeadline(in(kHung));
  // The query's own deadline first: its error, and the connection stays in
  // use for the next query.
  auto own = handle->query("select count(*) from public.gp_id", 300ms);
  ASSERT_TRUE(own.error);
  EXPECT_EQ(own.error->message, "query deadline of 300ms exceeded");
  auto next = handle->query("select 1");
  EXPECT_FALSE(next.error) << next.error->message;
  next.value.close();

  handle->setDeadline(in(300ms));
  auto cut = handle->query("select count(*) from public.gp_id", 10s);
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->message, kExceeded);
  EXPECT_TRUE(noSessionOfTheRoleWithin(10s));
}

TEST(SqlHandleDeadline, DeadlineWhileReadingRowsEndsThemWithItsError) {
  auto handle = Handle::open(testing::url(Gp::V6));
  handle->setDeadline(in(kHung));
  ASSERT_FALSE(handle->ping());
  // Rows come at once, then the last one takes its time.
  handle->setDeadline(in(1s));
  auto q = handle->query(
      "select repeat('x', 100000) from generate_series(1, 5) "
      "union all select null from pg_sleep(30)");
  ASSERT_FALSE(q.error) << q.error->message;
  int rows = 0;
  while (q.value.next()) ++rows;
  // The server may hold the last row back until its output buffer fills.
  EXPECT_GE(rows, 1);
  ASSERT_TRUE(q.value.err());
  EXPECT_EQ(q.value.err()->message, kExceeded);
  q.value.close();
  EXPECT_TRUE(noSessionOfTheRoleWithin(10s));
}

TEST(SqlHandleDeadline, WithoutADeadlineNothingChanges) {
  auto handle = Handle::open(testing::url(Gp::V6));
  handle->setDeadline(in(kHung));
  handle->setDeadline(std::nullopt);
  ASSERT_FALSE(handle->ping());
  auto q = handle->query("select 41 + 1");
  ASSERT_FALSE(q.error) << q.error->message;
  std::int64_t v = 0;
  ASSERT_TRUE(q.value.next());
  ASSERT_FALSE(q.value.scan(v));
  EXPECT_EQ(v, 42);
}

}  // namespace
}  // namespace tessellon::sql
