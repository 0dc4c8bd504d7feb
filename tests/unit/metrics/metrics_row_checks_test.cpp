// The samples of one row pushed together (pushConstRow: one descriptor per
// value, the same label values) are checked exactly as the same samples pushed
// one by one: the same families, the same errors in the same order. The row's
// label values are laid out once and families that have held the same label
// sets so far share the first family's verdict on a repeat, so the cases are
// those where a family's history parts from its siblings'.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "metrics_fixtures.h"
#include "platform/metrics/registry.h"

namespace tessellon::metrics {
namespace {

using testing::FnCollector;
using testing::text;

const std::vector<std::string> segmentLabels{"hostname", "dbid", "port"};
const Desc status("", "", "status", "h", segmentLabels);
const Desc role("", "", "role", "h", segmentLabels);
const Desc mode("", "", "mode", "h", segmentLabels);
const Desc roleOtherHelp("", "", "role", "other help", segmentLabels);
const Desc roleAgain("", "", "role", "h", segmentLabels);  // a second descriptor of the family
const Desc reordered("", "", "reordered", "h", {"port", "hostname", "dbid"});
const Desc fewer("", "", "fewer", "h", {"hostname"});
const Desc badName("", "", "bad-name", "h", segmentLabels);

using Labels = std::vector<std::string>;
struct Row {
  std::vector<const Desc*> descs;
  Labels labels;
  ValueType type = ValueType::Gauge;
};
struct Single {
  const Desc* desc;
  Labels labels;
};
using Push = std::variant<Row, Single>;

// Pushes the sequence, rows together or each of a row's samples on its own;
// every value tells the sample's place in the sequence.
Gathered gather(const std::vector<Push>& pushes, bool rowsTogether) {
  FnCollector collector([&](Sink& sink) {
    double value = 0;
    for (const Push& push : pushes) {
      if (const auto* single = std::get_if<Single>(&push)) {
        const std::vector<std::string_view> views(single->labels.begin(), single->labels.end());
        sink.pushConst(*single->desc, ValueType::Gauge, ++value, views);
        continue;
      }
      const Row& row = std::get<Row>(push);
      const std::vector<std::string_view> views(row.labels.begin(), row.labels.end());
      std::vector<Reading> readings;
      for (const Desc* desc : row.descs) readings.push_back({desc, ++value});
      if (rowsTogether) {
        sink.pushConstRow(readings, row.type, views);
      } else {
        for (const Reading& r : readings) sink.pushConst(*r.desc, row.type, r.value, views);
      }
    }
  });
  Registry registry;
  EXPECT_FALSE(registry.registerCollector(collector));
  return registry.gather();
}

std::vector<std::string> messages(const Gathered& g) {
  std::vector<std::string> out;
  for (const Error& e : g.errors) out.push_back(e.message);
  return out;
}

const std::vector<const Desc*> three{&status, &role, &mode};
const Labels l1{"sdw1", "1", "6000"}, l2{"sdw2", "2", "6001"}, l3{"sdw3", "3", "6002"};

struct Case {
  std::string name;
  std::vector<Push> pushes;
  std::size_t errors;  // how many samples are dropped
};

TEST(MetricsRowChecks, RowsPushedTogetherGatherAsTheirSamplesOneByOne) {
  const std::vector<Case> cases{
      {"rows of three families", {Row{three, l1}, Row{three, l2}, Row{three, l3}}, 0},
      {"a repeated row is refused by each family", {Row{three, l1}, Row{three, l1}}, 3},
      {"a family refusing a repeat while its siblings keep theirs",
       {Row{three, l1}, Single{&role, l2}, Row{three, l2}, Row{three, l3}},
       1},
      {"a sibling that took a sample of its own looks for repeats itself",
       {Row{three, l1}, Single{&mode, l2}, Row{three, l2}, Row{three, l3}, Row{three, l2}},
       4},
      // The first and the last family reach the same size by different
      // samples: the last holds l3, which the first does not.
      {"siblings of equal size but different samples",
       {Row{three, l1}, Single{&status, l2}, Single{&mode, l3}, Row{three, l3}, Row{three, l2}},
       2},
      {"the first family took a sample alone before the rows",
       {Single{&status, l1}, Row{three, l1}, Row{three, l2}},
       1},
      {"a sibling took a repeat of the first family's alone",
       {Row{three, l1}, Single{&status, l1}, Row{three, l2}},
       1},
      {"invalid UTF-8 is refused by each family",
       {Row{three, l1}, Row{three, {"sdw\xff", "2", "6001"}}, Row{three, l2}},
       3},
      {"the first descriptor's help differs: the next leads",
       {Row{three, l1}, Row{{&status, &roleOtherHelp, &mode}, l2},
        Row{{&roleOtherHelp, &status, &mode}, l3}},
       2},
      {"another type than the family's", {Row{three, l1}, Row{three, l2, ValueType::Counter}}, 3},
      {"two descriptors of one family in a row", {Row{{&status, &role, &roleAgain, &mode}, l1}}, 1},
      {"label names in another order",
       {Row{{&status, &reordered, &mode}, l1}, Row{{&reordered, &status, &mode}, l2},
        Row{{&status, &reordered, &mode}, l2}},
       3},
      {"an invalid descriptor or a wrong label count in a row",
       {Row{{&status, &badName, &role}, l1}, Row{{&status, &fewer, &mode}, l2}, Row{three, l3}},
       2},
      {"empty label values", {Row{three, {"", "", ""}}, Row{three, {"", "", ""}}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gathered together = gather(c.pushes, true);
    const Gathered apart = gather(c.pushes, false);
    EXPECT_EQ(text(together.families), text(apart.families));
    EXPECT_EQ(messages(together), messages(apart));
    EXPECT_EQ(together.errors.size(), c.errors);
  }
}

// Many rows with repeats scattered among them and samples pushed alone to
// single families in between, so families part from and rejoin one
// another's history at every size.
TEST(MetricsRowChecks, LongMixedSequencesGatherAsOneByOne) {
  std::vector<Push> pushes;
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) % 1000; };
  for (int i = 0; i < 3000; ++i) {
    const unsigned n = next();
    const Labels labels{"sdw" + std::to_string(n % 400), std::to_string(n % 7), "6000"};
    if (n % 10 == 0) {
      pushes.push_back(Single{three[n % 3], labels});
    } else {
      pushes.push_back(Row{three, labels});
    }
  }
  const Gathered together = gather(pushes, true);
  const Gathered apart = gather(pushes, false);
  EXPECT_EQ(text(together.families), text(apart.families));
  EXPECT_EQ(messages(together), messages(apart));
  EXPECT_GT(together.errors.size(), 1000u);
}

}  // namespace
}  // namespace tessellon::metrics
