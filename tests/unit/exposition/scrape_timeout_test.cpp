// The deadline of a scrape from Prometheus's timeout header and the offset,
// and what the exposition handler answers when no cycle ran for a request.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/exposition/exposition.h"
#include "platform/exposition/scrape_timeout.h"

namespace tessellon::http {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Without a value the header is left out altogether, which is a different case from a header with
// an empty value. The name is added in lower case.
Request withTimeout(std::optional<std::string> value) {
  Request request;
  request.method = "GET";
  request.path = "/metrics";
  if (value) request.headers.emplace_back("x-prometheus-scrape-timeout-seconds", *value);
  return request;
}

TEST(ScrapeTimeout, DeadlineIsArrivalPlusTheHeaderLessTheOffset) {
  struct Case {
    const char* value;
    Seconds offset;
    Seconds budget;
    const char* exceeded;
  };
  // Normally the budget is the header's value less the offset, as in 10 - 0.25 = 9.75. The tenth
  // is used only when nothing is left: 0.25 - 0.25 is 0 and gives 0.025, while 0.3 keeps its small
  // remainder of 0.05. The message names the budget, not the header's value.
  const Case cases[] = {
      {"10", 0.25s, 9.75s, "scrape deadline of 9.75s exceeded"},
      {" 2.5 ", 0s, 2.5s, "scrape deadline of 2.5s exceeded"},
      {"1e1", 1s, 9s, "scrape deadline of 9s exceeded"},
      {"+5", 0s, 5s, "scrape deadline of 5s exceeded"},
      // An offset that leaves no time: a tenth of the header's value.
      {"0.2", 0.25s, 0.02s, "scrape deadline of 0.02s exceeded"},
      {"0.25", 0.25s, 0.025s, "scrape deadline of 0.025s exceeded"},
      {"0.3", 0.25s, 0.05s, "scrape deadline of 0.05s exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Request request = withTimeout(c.value);
    const auto deadline = scrapeDeadline(request, c.offset);
    ASSERT_TRUE(deadline);
    // The budget counts from the arrival of the request, so time spent before this call does not
    // lengthen it. The comparison is approximate because clock ticks round the value.
    const Seconds budget = deadline->at - request.arrival;
    EXPECT_NEAR(budget.count(), c.budget.count(), 1e-6);
    EXPECT_EQ(deadline->exceeded, c.exceeded);
  }
}

TEST(ScrapeTimeout, AbsentOrUnusableHeaderGivesNoDeadline) {
  EXPECT_FALSE(scrapeDeadline(withTimeout(std::nullopt), 0.25s));
  // The whole value has to be one finite decimal number above zero. A unit, a hexadecimal form or
  // a second sign spoils it, and "1e400" is too large for a double. A single plus is fine, as "+5"
  // shows above.
  for (const char* value : {"", "0", "-1", "abc", "10s", "inf", "nan", "1e400", "0x10", "+-5"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(scrapeDeadline(withTimeout(value), 0.25s));
  }
}

// So many seconds do not fit the clock's time type, and a plain conversion could end up in the
// past; the deadline must stay more than a year away. The offset is lost in a double of this size,
// so the message still says 1e+300.
TEST(ScrapeTimeout, AHugeTimeoutStaysAFarDeadline) {
  const Request request = withTimeout("1e300");
  const auto deadline = scrapeDeadline(request, 0.25s);
  ASSERT_TRUE(deadline);
  EXPECT_GT(deadline->at, request.arrival + std::chrono::hours(24 * 365));
  EXPECT_EQ(deadline->exceeded, "scrape deadline of 1e+300s exceeded");
}

// Hands back what a test sets and keeps the context it was asked with.
class OutcomeGatherer : public metrics::Gatherer {
 public:
  metrics::CollectOutcome outcome = metrics::CollectOutcome::Collected;
  std::optional<metrics::ScrapeContext> seen;

  // Asks with an empty context, so this path carries no deadline and no client callback.
  metrics::Gathered gather() override { return gatherFor({}); }
  metrics::Gathered gatherFor(const metrics::ScrapeContext& context) override {
    seen = context;
    metrics::Gathered gathered;
    gathered.outcome = outcome;
    // Adds a family only for a cycle that ran; with the other outcomes the handler gets no
    // families and no errors, and must decide by the outcome alone.
    if (outcome == metrics::CollectOutcome::Collected) {
      metrics::Family up("up", "Up.", metrics::ValueType::Gauge);
      up.add(up.shape(std::span<const std::string_view>()), {}, 1);
      gathered.families.push_back(std::move(up));
    }
    return gathered;
  }
};

TEST(ScrapeTimeout, HandlerGathersWithTheRequestsDeadlineAndClient) {
  OutcomeGatherer gatherer;
  ExpositionHandler handler(gatherer, 1s);
  Request request = withTimeout("3");
  bool asked = false;
  // Records that it was called, so that the test can tell an answer from this callback apart from
  // a default of false.
  request.clientGone = [&] {
    asked = true;
    return false;
  };
  const Response response = handler(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "# HELP up Up.\n# TYPE up gauge\nup 1\n");
  ASSERT_TRUE(gatherer.seen);
  ASSERT_TRUE(gatherer.seen->deadline);
  // The header's 3 seconds less the handler's offset of 1 leave 2.
  EXPECT_NEAR(Seconds(gatherer.seen->deadline->at - request.arrival).count(), 2.0, 1e-6);
  EXPECT_FALSE(gatherer.seen->clientHasGone());
  EXPECT_TRUE(asked);

  // With neither the header nor a callback, the context has no deadline and the client counts as
  // still there.
  handler(withTimeout(std::nullopt));
  EXPECT_FALSE(gatherer.seen->deadline);
  EXPECT_FALSE(gatherer.seen->clientHasGone());
}

// The status differs from the 500 given when gathering fails with errors, and the text tells the
// two reasons apart. The handler is built once and reads the outcome anew on each call.
TEST(ScrapeTimeout, NoCycleRunMeans503) {
  OutcomeGatherer gatherer;
  ExpositionHandler handler(gatherer);
  gatherer.outcome = metrics::CollectOutcome::DeadlinePassedWhileWaiting;
  Response waited = handler(withTimeout("1"));
  EXPECT_EQ(waited.status, 503);
  EXPECT_EQ(waited.body, "the scrape deadline passed while waiting for the previous scrape\n");
  EXPECT_EQ(waited.contentType, "text/plain; charset=utf-8");

  gatherer.outcome = metrics::CollectOutcome::ClientGone;
  // No timeout header is sent here, so a client that left is reported even when the scrape has no
  // deadline.
  Response gone = handler(withTimeout(std::nullopt));
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, "the client closed the connection before its scrape began\n");
}

}  // namespace
}  // namespace tessellon::http
