/*
 * Checks how metric descriptors are built and how samples refer to them. A Desc joins and checks
 * its names when it is constructed and keeps a problem as an error to be asked for, so a bad one
 * still exists as an object. NewConstMetric and the live Counter and Gauge all produce samples for
 * a descriptor. A sample holds a pointer to its descriptor, which therefore has to outlive it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/metrics/metrics.h"

namespace tessellon::metrics {
namespace {

TEST(MetricsDesc, JoinsTheNonEmptyPartsOfTheName) {
  struct Case {
    std::string_view ns, subsystem, name, want;
  };
  for (const Case& c : std::vector<Case>{
           {"greenplum", "cluster", "state", "greenplum_cluster_state"},
           {"greenplum", "", "up", "greenplum_up"},
           {"", "", "up", "up"},
           {"", "node", "x", "node_x"},
       }) {
    Desc d(c.ns, c.subsystem, c.name, "h");
    EXPECT_EQ(d.fqName(), c.want);
    EXPECT_FALSE(d.error()) << c.want;
  }
}

// A colon is allowed in the metric name but not in a label name. A label may begin with one
// underscore but not with two, and a repeated label is found even when another stands between the
// two.
TEST(MetricsDesc, RefusesInvalidNames) {
  struct Case {
    std::string_view name;
    std::vector<std::string> labels;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"a:b_c9", {"l_1", "_x"}, true},
           {":colon_first", {}, true},
           {"", {}, false},
           {"9starts_with_digit", {}, false},
           {"has-dash", {}, false},
           {"has space", {}, false},
           {"ünïcode", {}, false},
           {"ok", {"has:colon"}, false},
           {"ok", {"9digit"}, false},
           {"ok", {""}, false},
           {"ok", {"__reserved"}, false},
           {"ok", {"dup", "other", "dup"}, false},
       }) {
    Desc d("", "", c.name, "h", c.labels);
    EXPECT_EQ(!d.error().has_value(), c.valid) << "name " << c.name;
  }
}

// Values are matched to labels by position and neither list is sorted: vb belongs to b, although a
// comes first in the alphabet.
TEST(MetricsConstSample, KeepsValuesInDescriptorOrder) {
  Desc d("g", "", "m", "h", {"b", "a"});
  Result<Sample> r = NewConstMetric(d, ValueType::Counter, 2.5, {"vb", "va"});
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.value.desc, &d);
  EXPECT_EQ(r.value.type, ValueType::Counter);
  EXPECT_EQ(r.value.value, 2.5);
  EXPECT_EQ(r.value.labelValues, (std::vector<std::string>{"vb", "va"}));
}

TEST(MetricsConstSample, RefusesBadLabelValuesAndInvalidDescriptors) {
  Desc two("g", "", "m", "h", {"a", "b"});
  Desc bad("g", "", "bad-name", "h");
  struct Case {
    const Desc* desc;
    std::vector<std::string> values;
    // A part the message must contain: the two counts, the label whose value is not UTF-8, or the
    // bad name of the descriptor itself.
    std::string_view mentions;
  };
  for (const Case& c : std::vector<Case>{
           {&two, {"x"}, "expects 2 label values but got 1"},
           {&two, {"x", "y", "z"}, "expects 2 label values but got 3"},
           {&two, {"x", "bad\xFF"}, "\"b\""},
           {&bad, {}, "bad-name"},
       }) {
    Result<Sample> r = NewConstMetric(*c.desc, ValueType::Gauge, 1, c.values);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error->message.find(c.mentions), std::string::npos) << r.error->message;
  }
}

TEST(MetricsLive, ConcurrentIncrementsAddUp) {
  Counter counter(Desc("g", "", "c_total", "h"));
  Gauge gauge(Desc("g", "", "g", "h"));
  constexpr int threads = 8, perThread = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        counter.inc();
        counter.inc(0.5);
        gauge.set(i);
      }
    });
  }
  for (auto& w : workers) w.join();
  // 1 and 0.5 are exact in binary, so the sum 8 * 20000 * 1.5 = 240000 has no rounding and can be
  // compared for equality.
  EXPECT_EQ(counter.value(), threads * perThread * 1.5);
  // Each thread sets 19999 last, so that value remains whichever thread finishes last.
  EXPECT_EQ(gauge.value(), perThread - 1);
}

TEST(MetricsLive, CounterNeverDecreasesAndSamplesCarryTheirType) {
  Counter counter(Desc("g", "", "c_total", "h"));
  counter.inc(3);
  // A negative step and NaN both leave the total alone; adding NaN would make it NaN for good.
  counter.inc(-1);
  counter.inc(std::numeric_limits<double>::quiet_NaN());
  Sample s = counter.sample();
  EXPECT_EQ(s.value, 3);
  EXPECT_EQ(s.type, ValueType::Counter);
  EXPECT_EQ(s.desc, &counter.desc());

  Gauge gauge(Desc("g", "", "g", "h"));
  gauge.set(-4);
  EXPECT_EQ(gauge.sample().value, -4);
  EXPECT_EQ(gauge.sample().type, ValueType::Gauge);
}

}  // namespace
}  // namespace tessellon::metrics
