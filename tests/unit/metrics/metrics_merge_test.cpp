/*
 * Checks how MergingGatherer joins the results of several gatherers, with families built in code
 * and the outcome compared as rendered text. When two results hold a family of the same name, type
 * and help, their samples are merged in sorted order; on a conflict the gatherer listed first
 * wins. A conflict adds an error to those the gatherers reported themselves, so a drop shows in
 * the result. Families come out ordered by name.
 */
#include <gtest/gtest.h>

#include "metrics_fixtures.h"
#include "platform/metrics/merging_gatherer.h"
#include "platform/metrics/registry.h"

namespace tessellon::metrics {
namespace {

using testing::addSample;
using testing::text;

// Hands out fixed families, as a gathered registry would.
class FixedGatherer : public Gatherer {
 public:
  explicit FixedGatherer(std::function<Gathered()> make) : make_(std::move(make)) {}
  Gathered gather() override { return make_(); }

 private:
  // Runs on each gather, so each result owns newly built families.
  std::function<Gathered()> make_;
};

// An empty label string gives a sample without labels, any other string becomes the value of the
// single label l. The sort at the end makes the order of the list irrelevant: a, d, c leaves as a,
// c, d.
Family family(std::string name, std::string help, ValueType type,
              const std::vector<std::pair<std::string, double>>& samples) {
  Family f(std::move(name), std::move(help), type);
  for (auto& [label, value] : samples) {
    if (label.empty()) {
      addSample(f, {}, value);
    } else {
      addSample(f, {{"l", label}}, value);
    }
  }
  f.sort();
  return f;
}

TEST(MetricsMerge, MergesByNameAndDropsConflicts) {
  FixedGatherer program([] {
    Gathered g;
    g.families.push_back(family("m", "h", ValueType::Gauge, {{"b", 1}, {"d", 2}}));
    g.families.push_back(family("x_counter", "h", ValueType::Counter, {{"", 1}}));
    g.families.push_back(family("y_help", "h", ValueType::Gauge, {{"", 1}}));
    g.errors.push_back(Error{"dropped in the program's registry"});
    return g;
  });
  FixedGatherer process([] {
    Gathered g;
    g.families.push_back(family("a", "h", ValueType::Gauge, {{"", 5}}));
    g.families.push_back(family("m", "h", ValueType::Gauge, {{"a", 3}, {"d", 9}, {"c", 4}}));
    g.families.push_back(family("x_counter", "h", ValueType::Gauge, {{"", 7}}));    // other type
    g.families.push_back(family("y_help", "other", ValueType::Gauge, {{"z", 7}}));  // other help
    return g;
  });
  MergingGatherer merged({&program, &process});
  Gathered g = merged.gather();
  EXPECT_EQ(text(g.families),
            "# HELP a h\n# TYPE a gauge\na 5\n"
            "# HELP m h\n# TYPE m gauge\n"
            "m{l=\"a\"} 3\nm{l=\"b\"} 1\nm{l=\"c\"} 4\nm{l=\"d\"} 2\n"  // d: the earlier one
            "# HELP x_counter h\n# TYPE x_counter counter\nx_counter 1\n"
            "# HELP y_help h\n# TYPE y_help gauge\ny_help 1\n");
  ASSERT_EQ(g.errors.size(), 4u);  // the passed-on one, the repeat, two whole families
  EXPECT_EQ(g.errors[0].message, "dropped in the program's registry");
}

TEST(MetricsMerge, ASingleGathererPassesThroughAndEmptyListGathersNothing) {
  FixedGatherer only([] {
    Gathered g;
    g.families.push_back(family("b", "h", ValueType::Gauge, {{"", 1}}));
    g.families.push_back(family("a", "h", ValueType::Gauge, {{"", 2}}));
    return g;
  });
  // The gatherer hands over b before a, yet a is expected first: even the families of a lone
  // gatherer are put in name order.
  EXPECT_EQ(text(MergingGatherer({&only}).gather().families),
            "# HELP a h\n# TYPE a gauge\na 2\n# HELP b h\n# TYPE b gauge\nb 1\n");
  Gathered none = MergingGatherer({}).gather();
  EXPECT_TRUE(none.families.empty());
  EXPECT_TRUE(none.errors.empty());
}

}  // namespace
}  // namespace tessellon::metrics
