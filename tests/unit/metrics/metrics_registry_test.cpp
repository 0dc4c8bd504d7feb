/*
 * Gathers hand-made samples through registries and compares the families, rendered as text, and
 * the error messages with what is expected. Tests of single samples go through gatherOnce, which
 * runs the same samples through three registries, compares the results and returns the first, so
 * one expectation covers the three ways of pushing. Tests of sink capacity, repeated gatherings,
 * announcements and request outcomes build their own registries, since they depend on what a
 * registry keeps or on which collectors sit beside each other. A registration that succeeds
 * returns something false, hence the EXPECT_FALSE around registerCollector; a refusal returns
 * something true.
 */
#include <gtest/gtest.h>

#include <map>

#include "metrics_fixtures.h"
#include "platform/metrics/gather_error_text.h"
#include "platform/metrics/merging_gatherer.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/sample_checks.h"

namespace tessellon::metrics {
namespace {

using testing::counter;
using testing::FnCollector;
using testing::gauge;
using testing::samplesCollector;
using testing::text;

std::vector<std::string> messages(const Gathered& g) {
  std::vector<std::string> out;
  for (const Error& e : g.errors) out.push_back(e.message);
  return out;
}

// A sole collector is checked on the gathering thread, several through the
// sink: both must give the same families and errors.
Gathered gatherOnce(const std::vector<Sample>& samples) {
  FnCollector c = samplesCollector(samples);
  Registry sole;
  EXPECT_FALSE(sole.registerCollector(c));
  Gathered g = sole.gather();

  // Pushes nothing, so its only effect is that the registry has more than one collector and takes
  // the path through the sink. The expected families and errors stay those of the sole collector.
  FnCollector idle([](Sink&) {});
  Registry two;
  EXPECT_FALSE(two.registerCollector(c));
  EXPECT_FALSE(two.registerCollector(idle));
  Gathered threaded = two.gather();
  EXPECT_EQ(text(threaded.families), text(g.families));
  EXPECT_EQ(messages(threaded), messages(g));

  // Pushed by their parts, as scrapers push, the same samples survive and as
  // many are dropped (a refusal may be worded as NewConstMetric words it).
  FnCollector byParts([samples](Sink& sink) {
    for (const Sample& s : samples) {
      // pushConst takes a descriptor by reference and has no parameter for an error, so a sample
      // lacking the first or carrying the second can only be pushed whole. This test must also
      // come before `*s.desc` below, which would otherwise dereference null.
      if (s.desc == nullptr || s.error) {
        sink.push(s);
        continue;
      }
      // The views point into the samples captured by value, so the strings behind them live as
      // long as the collector's function.
      const std::vector<std::string_view> views(s.labelValues.begin(), s.labelValues.end());
      sink.pushConst(*s.desc, s.type, s.value, views);
    }
  });
  Registry parts;
  EXPECT_FALSE(parts.registerCollector(byParts));
  Gathered fromParts = parts.gather();
  EXPECT_EQ(text(fromParts.families), text(g.families));
  EXPECT_EQ(fromParts.errors.size(), g.errors.size());
  return g;
}

// The descriptors come in groups that share a family name: `a` and `aOtherHelp` differ in help
// alone, `xy` and `yx` in the order of the same labels. The last three are faulty, yet
// constructing them raises nothing; the fault shows up as an error when a sample using them is
// gathered.
const Desc a("", "", "a", "help a", {"x"});
const Desc aOtherHelp("", "", "a", "other help", {"x"});
const Desc xy("", "", "p", "h", {"x", "y"});
const Desc yx("", "", "p", "h", {"y", "x"});
const Desc badName("", "", "bad-name", "h");
const Desc badLabel("", "", "c", "h", {"__x"});
const Desc repeatedLabel("", "", "c", "h", {"x", "x"});

// Each case holds exactly one faulty sample, so exactly one error is expected and a good sample
// beside it must survive. The faulty one stands first in some cases and last in others, which
// shows that neither position spoils the rest.
TEST(MetricsRegistryChecks, DropsEachFaultySampleWithAnError) {
  Sample carriesError = gauge(a, 1, {"1"});
  carriesError.error = Error{"scrape broke"};
  Sample noDesc;
  struct Case {
    std::string name;
    // Order matters: of two samples with the same labels the earlier is kept, so swapping the pair
    // in a repeat case would change the expected value from 1 to 9.
    std::vector<Sample> pushed;
    std::string want;
    std::string errorMentions;  // of the single error
  };
  const std::string a1 = "# HELP a help a\n# TYPE a gauge\na{x=\"1\"} 1\n";
  for (const Case& c : std::vector<Case>{
           {"invalid metric name", {gauge(badName, 1), gauge(a, 1, {"1"})}, a1, "bad-name"},
           {"invalid label name", {gauge(badLabel, 1, {"v"}), gauge(a, 1, {"1"})}, a1, "__x"},
           {"repeated label name", {gauge(repeatedLabel, 1, {"v", "w"})}, "", "repeated"},
           {"sample carrying an error", {carriesError, gauge(a, 1, {"1"})}, a1, "scrape broke"},
           {"sample without descriptor", {noDesc, gauge(a, 1, {"1"})}, a1, "descriptor"},
           {"other help", {gauge(a, 1, {"1"}), gauge(aOtherHelp, 2, {"2"})}, a1, "other help"},
           {"other type", {gauge(a, 1, {"1"}), counter(a, 2, {"2"})}, a1, "counter"},
           {"label value not UTF-8", {gauge(a, 1, {"1"}), gauge(a, 2, {"\xC3"})}, a1, "UTF-8"},
           {"too few label values", {gauge(a, 1, {"1"}), gauge(a, 2, {})}, a1, "0 label values"},
           {"too many label values", {gauge(a, 2, {"2", "3"}), gauge(a, 1, {"1"})}, a1, "2 label"},
           {"repeat: the earlier stays", {gauge(a, 1, {"1"}), gauge(a, 9, {"1"})}, a1, "before"},
           {"repeat through another label order",
            {gauge(xy, 1, {"1", "2"}), gauge(yx, 9, {"2", "1"})},
            "# HELP p h\n# TYPE p gauge\np{x=\"1\",y=\"2\"} 1\n",
            "before"},
           {"no sample survives, no family", {gauge(a, 2, {"\xFF"})}, "", "UTF-8"},
       }) {
    Gathered g = gatherOnce(c.pushed);
    EXPECT_EQ(text(g.families), c.want) << c.name;
    // Must be an ASSERT, because the next check reads `errors[0]`, which does not exist when
    // nothing was reported.
    ASSERT_EQ(g.errors.size(), 1u) << c.name;
    EXPECT_NE(g.errors[0].message.find(c.errorMentions), std::string::npos)
        << c.name << ": " << g.errors[0].message;
  }
}

// The text is what proves the rule, not the error count. If the dropped first sample fixed
// nothing, "other help" would win, value 2 would survive and values 3 and 4 would be refused,
// which also makes three errors.
TEST(MetricsRegistryChecks, FirstSampleFixesHelpAndTypeEvenWhenDropped) {
  Gathered g = gatherOnce({
      gauge(a, 1, {"\xFF"}),        // fixes "help a" and gauge, then dropped
      gauge(aOtherHelp, 2, {"2"}),  // other help: dropped
      counter(a, 3, {"3"}),         // other type: dropped
      gauge(a, 4, {"4"}),
  });
  EXPECT_EQ(text(g.families), "# HELP a help a\n# TYPE a gauge\na{x=\"4\"} 4\n");
  EXPECT_EQ(g.errors.size(), 3u);
}

// Collisions are looked for in both directions. A new `lat_count` clashes because the histogram
// `lat` already produces a series of that name, and a new histogram `h` clashes because its own
// `h_count` is taken. As a gauge, `h` produces no suffixed series and is free to exist beside
// `h_count`.
TEST(MetricsRegistryChecks, SuffixCollisionsWithSummariesAndHistograms) {
  std::map<std::string, FamilyKind, std::less<>> existing{{"lat", FamilyKind::Histogram},
                                                          {"sz", FamilyKind::Summary},
                                                          {"g", FamilyKind::Gauge},
                                                          {"h_count", FamilyKind::Counter},
                                                          {"s_bucket", FamilyKind::Gauge}};
  // An unknown name must give nullopt rather than some default kind, since most suffixed names
  // asked about do not exist. The map's `std::less<>` lets `find` take the string_view without
  // building a string.
  auto kindOf = [&](std::string_view name) -> std::optional<FamilyKind> {
    auto it = existing.find(name);
    return it == existing.end() ? std::nullopt : std::optional(it->second);
  };
  struct Case {
    std::string_view name;
    FamilyKind kind;
    bool collides;
  };
  for (const Case& c : std::vector<Case>{
           {"lat_count", FamilyKind::Gauge, true},
           {"lat_sum", FamilyKind::Counter, true},
           {"lat_bucket", FamilyKind::Gauge, true},
           {"sz_count", FamilyKind::Gauge, true},
           {"sz_bucket", FamilyKind::Gauge, false},  // summaries have no buckets
           {"g_count", FamilyKind::Gauge, false},
           {"lat_total", FamilyKind::Counter, false},
           {"h", FamilyKind::Histogram, true},  // its h_count exists already
           {"h", FamilyKind::Gauge, false},
           {"s", FamilyKind::Summary, false},  // s_bucket is no series of a summary
           {"s", FamilyKind::Histogram, true},
       }) {
    EXPECT_EQ(suffixCollision(c.name, c.kind, kindOf).has_value(), c.collides) << c.name;
  }
}

TEST(MetricsRegistryOrder, FamiliesByNameSamplesByLabelCountThenValues) {
  const Desc zeta("", "", "zeta", "h");
  const Desc upper("", "", "B", "h");
  const Desc ab("", "", "a_b", "h", {"b", "a"});  // written a first
  const Desc abc("", "", "a_b", "h", {"c"});
  const Desc bare("", "", "a_b", "h");
  // Each value tells the place in which its sample was pushed, so the expected text shows the
  // reordering directly. Names compare by bytes, which puts `B` before `a_b`. Within `a_b` the
  // sample without labels comes first, then the one with a single label, then those with two,
  // compared by `a` and then by `b`; the empty `b` therefore leads those with `a="x"`.
  Gathered g = gatherOnce({
      gauge(zeta, 1),
      gauge(ab, 1, {"9", "x"}),
      gauge(ab, 2, {"10", "x"}),        // "10" < "9" byte-wise
      gauge(ab, 3, {"z", "\xC3\xA9"}),  // é sorts after every ASCII letter
      gauge(ab, 4, {"a", "x"}),
      gauge(abc, 5, {"m"}),
      gauge(bare, 6),
      gauge(ab, 7, {"", "x"}),
      gauge(upper, 8),
  });
  EXPECT_TRUE(g.errors.empty());
  EXPECT_EQ(text(g.families),
            "# HELP B h\n# TYPE B gauge\nB 8\n"
            "# HELP a_b h\n# TYPE a_b gauge\n"
            "a_b 6\n"
            "a_b{c=\"m\"} 5\n"
            "a_b{a=\"x\",b=\"\"} 7\n"
            "a_b{a=\"x\",b=\"10\"} 2\n"
            "a_b{a=\"x\",b=\"9\"} 1\n"
            "a_b{a=\"x\",b=\"a\"} 4\n"
            "a_b{a=\"\xC3\xA9\",b=\"z\"} 3\n"
            "# HELP zeta h\n# TYPE zeta gauge\nzeta 1\n");
}

TEST(MetricsRegistry, CollectorsPushingPastTheSinkCapacityAllArrive) {
  const Desc many("", "", "many", "h", {"i"});
  const Desc other("", "", "other", "h", {"i"});
  auto pusher = [](const Desc& d) {
    // Captures the descriptor itself, not the lambda's parameter, so `many` and `other` must
    // outlive the collectors made here.
    return FnCollector([&d](Sink& sink) {
      // Five times the capacity forces the sink to be emptied while collectors are still pushing.
      // Each `i` gives a label value of its own, so no sample is dropped as a repeat and the
      // family sizes must match exactly.
      for (int i = 0; i < 5 * static_cast<int>(sinkCapacity); ++i) {
        sink.push(gauge(d, i, {std::to_string(i)}));
      }
    });
  };
  FnCollector first = pusher(many), second = pusher(other);
  Registry r;
  ASSERT_FALSE(r.registerCollector(first));
  ASSERT_FALSE(r.registerCollector(second));
  for (int round = 0; round < 2; ++round) {  // a registry gathers afresh each time
    Gathered g = r.gather();
    EXPECT_TRUE(g.errors.empty());
    ASSERT_EQ(g.families.size(), 2u);
    for (const Family& f : g.families) EXPECT_EQ(f.size(), 5 * sinkCapacity) << f.name();
  }
}

// Each gathering makes its large families with room for the samples of the
// one before: gatherings growing, shrinking and repeating samples each give
// what a fresh registry gives for the same samples.
TEST(MetricsRegistry, GatheringsOfChangingSizeGiveWhatAFreshRegistryGives) {
  const Desc large("", "", "large", "h", {"i"});
  int count = 0;
  // Reads `count` by reference, so setting it before a gathering changes what the one collector
  // pushes to both registries.
  auto push = [&](Sink& sink) {
    for (int i = 0; i < count; ++i) {
      // Makes about half of the samples repeats. With a count of 300 the divisor is 151, so
      // samples 0 to 150 are kept and the 149 after them are refused. The + 1 keeps the divisor
      // above zero even for a count of 1.
      const std::string label = std::to_string(i % (count / 2 + 1));
      const std::string_view values[] = {label};
      sink.pushConst(large, ValueType::Gauge, i, values);
    }
  };
  FnCollector collector(push);
  Registry kept;
  ASSERT_FALSE(kept.registerCollector(collector));
  // Grows twice, shrinks, gathers nothing at all and then grows again from empty, so that room
  // left over or missing from the previous size would show as a difference.
  for (int size : {300, 5000, 20000, 600, 0, 3000}) {
    count = size;
    Registry fresh;
    ASSERT_FALSE(fresh.registerCollector(collector));
    const Gathered want = fresh.gather();
    const Gathered got = kept.gather();
    EXPECT_EQ(text(got.families), text(want.families)) << size;
    EXPECT_EQ(messages(got), messages(want)) << size;
  }
}

// The first three cases announce the valid `two` ahead of or along with the offending descriptor.
// A registry that kept part of a refused announcement would then refuse `announcesTwo` further
// down.
TEST(MetricsRegistry, RefusesBadAnnouncementsWhole) {
  const Desc one("", "", "one", "h");
  const Desc oneAgain("", "", "one", "other help");
  const Desc two("", "", "two", "h");
  const Desc invalid("", "", "in valid", "h");
  auto pushes = [](const Desc& d) { return [&d](Sink& sink) { sink.push(gauge(d, 1)); }; };

  Registry r;
  FnCollector first(pushes(one), {&one});
  ASSERT_FALSE(r.registerCollector(first));
  struct Case {
    std::string name;
    std::vector<const Desc*> announced;
  };
  for (const Case& c : std::vector<Case>{
           {"name announced by an earlier collector", {&two, &oneAgain}},
           {"name announced twice by the same collector", {&two, &two}},
           {"invalid descriptor", {&two, &invalid}},
           {"missing descriptor", {nullptr}},
       }) {
    FnCollector refused(pushes(two), c.announced);
    EXPECT_TRUE(r.registerCollector(refused)) << c.name;
  }
  EXPECT_TRUE(r.registerCollector(first)) << "the same collector twice";

  // Nothing of the refused ones was kept: "two" is still free, and only
  // the first collector is gathered.
  EXPECT_EQ(text(r.gather().families), "# HELP one h\n# TYPE one gauge\none 1\n");
  // Pushes `two` without announcing it. Registration compares announcements only, so it is
  // accepted even after `announcesTwo` has claimed the name.
  FnCollector unannounced(pushes(two));
  FnCollector announcesTwo(pushes(two), {&two});
  EXPECT_FALSE(r.registerCollector(announcesTwo));
  EXPECT_FALSE(r.registerCollector(unannounced)) << "announcing nothing is allowed";
}

TEST(MetricsGatherErrorText, OneOrSeveralErrors) {
  const std::string head = "An error has occurred while serving metrics:\n\n";
  EXPECT_EQ(gatherErrorText({Error{"boom"}}), head + "boom\n");
  // Several errors get a count line and one starred line each. An empty message still counts and
  // keeps its line, so the count always matches the list.
  EXPECT_EQ(gatherErrorText({Error{"one"}, Error{"two"}, Error{""}}),
            head + "3 error(s) occurred:\n* one\n* two\n* \n");
}

}  // namespace
}  // namespace tessellon::metrics

namespace tessellon::metrics {
namespace {

// Reports the outcome it is told and keeps whether the request's context
// reached it.
class OutcomeCollector : public Collector {
 public:
  explicit OutcomeCollector(CollectOutcome outcome) : outcome_(outcome) {}
  void Describe(std::vector<const Desc*>&) const override {}
  // Records a failure without stopping the test, so a registry that loses the context on the way
  // is caught here.
  void Collect(Sink&) override { ADD_FAILURE() << "collected without the request's context"; }
  CollectOutcome CollectFor(Sink&, const ScrapeContext& context) override {
    sawDeadline = context.deadline.has_value();
    return outcome_;
  }
  // A plain bool, read only after gatherFor has returned.
  bool sawDeadline = false;

 private:
  CollectOutcome outcome_;
};

TEST(RegistryForRequest, ACollectionThatRanNoCycleReachesTheGatheredResult) {
  const ScrapeContext context{Deadline{std::chrono::steady_clock::now(), "passed"}, {}};
  // Covers the collector alone and beside one that pushes nothing, as the registry handles these
  // differently. The second collector must not hide the outcome of the first.
  for (std::size_t beside : {0u, 1u}) {
    SCOPED_TRACE(beside);
    OutcomeCollector gone(CollectOutcome::ClientGone);
    FnCollector plain([](Sink&) {});
    Registry registry;
    ASSERT_FALSE(registry.registerCollector(gone));
    if (beside) {
      ASSERT_FALSE(registry.registerCollector(plain));
    }
    EXPECT_EQ(registry.gatherFor(context).outcome, CollectOutcome::ClientGone);
    EXPECT_TRUE(gone.sawDeadline);
  }
}

TEST(RegistryForRequest, MergingStopsAtTheFirstGathererThatRanNoCycle) {
  OutcomeCollector waited(CollectOutcome::DeadlinePassedWhileWaiting);
  Registry first;
  ASSERT_FALSE(first.registerCollector(waited));
  int laterGathered = 0;
  FnCollector counting([&](Sink&) { ++laterGathered; });
  Registry later;
  ASSERT_FALSE(later.registerCollector(counting));
  MergingGatherer merged({&first, &later});
  // The context is empty, so the outcome can only come from the collector in `first`. The order
  // given to the merger matters: `later` stays at zero gatherings because it stands second.
  EXPECT_EQ(merged.gatherFor({}).outcome, CollectOutcome::DeadlinePassedWhileWaiting);
  EXPECT_EQ(laterGathered, 0);
}

}  // namespace
}  // namespace tessellon::metrics
