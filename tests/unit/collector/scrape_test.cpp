#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/scrape.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/registry.h"
#include "support/vector_sink.h"

namespace tessellon::collector {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Emit, RepairsLabelValuesAndKeepsTheSample) {
  const metrics::Desc desc("greenplum", "node", "test", "help", {"hostname", "port"});
  testing::VectorSink sink;
  emit(sink, desc, 3, {"seg\xFF", "6000"});
  ASSERT_EQ(sink.samples.size(), 1u);
  const auto& s = sink.samples[0];
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.desc, &desc);
  EXPECT_EQ(s.type, metrics::ValueType::Gauge);
  EXPECT_EQ(s.value, 3);
  EXPECT_EQ(s.labelValues, (std::vector<std::string>{"seg" + fffd, "6000"}));
}

// Several samples from one row share its label values: each gets all of them,
// repaired, in the order the readings are given.
TEST(EmitReadings, EverySampleGetsTheRepairedLabels) {
  const metrics::Desc status("greenplum", "node", "a", "help", {"hostname", "port"});
  const metrics::Desc role("greenplum", "node", "b", "help", {"hostname", "port"});
  const metrics::Desc mode("greenplum", "node", "c", "help", {"hostname", "port"});
  testing::VectorSink sink;
  emit(sink, {{&status, 1}, {&role, 2}, {&mode, 4}}, {"seg\xFF", "6000"});
  ASSERT_EQ(sink.samples.size(), 3u);
  const std::vector<std::string> want{"seg" + fffd, "6000"};
  const metrics::Desc* descs[] = {&status, &role, &mode};
  const double values[] = {1, 2, 4};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& s = sink.samples[i];
    EXPECT_FALSE(s.error.has_value());
    EXPECT_EQ(s.desc, descs[i]);
    EXPECT_EQ(s.value, values[i]);
    EXPECT_EQ(s.labelValues, want);
  }
}

// A wrong number of label values still reaches the registry as an error
// sample for each reading, not a silent drop.
TEST(EmitReadings, WrongLabelCountGivesErrorSamples) {
  const metrics::Desc first("greenplum", "node", "a", "help", {"hostname", "port"});
  const metrics::Desc second("greenplum", "node", "b", "help", {"hostname", "port"});
  testing::VectorSink sink;
  emit(sink, {{&first, 1}, {&second, 2}}, {"seg1"});
  ASSERT_EQ(sink.samples.size(), 2u);
  EXPECT_EQ(sink.samples[0].desc, &first);
  EXPECT_EQ(sink.samples[1].desc, &second);
  EXPECT_TRUE(sink.samples[0].error.has_value());
  EXPECT_TRUE(sink.samples[1].error.has_value());
}

// Through a registry, which takes the label values by their parts: the
// repaired texts are what it keeps, each of a row's samples with all of them.
TEST(EmitReadings, RepairedLabelsReachTheGatheredFamilies) {
  const metrics::Desc status("greenplum", "node", "a", "help", {"hostname", "port"});
  const metrics::Desc role("greenplum", "node", "b", "help", {"hostname", "port"});
  struct Row : metrics::Collector {
    const metrics::Desc *first, *second;
    void Describe(std::vector<const metrics::Desc*>&) const override {}
    void Collect(metrics::Sink& sink) override {
      const std::string host = "seg\xFF";
      emit(sink, {{first, 1}, {second, 2}}, {host, "6000"});
      emit(sink, *first, 3, {"seg2", "6001"});
    }
  } row;
  row.first = &status;
  row.second = &role;
  metrics::Registry registry;
  ASSERT_FALSE(registry.registerCollector(row));
  metrics::Gathered g = registry.gather();
  EXPECT_TRUE(g.errors.empty());
  std::string text;
  for (const auto& f : g.families) metrics::encode(metrics::Format::Text, f, text);
  const std::string a = "# HELP greenplum_node_a help\n# TYPE greenplum_node_a gauge\n";
  const std::string b = "# HELP greenplum_node_b help\n# TYPE greenplum_node_b gauge\n";
  const std::string repaired = "{hostname=\"seg" + fffd + "\",port=\"6000\"}";
  EXPECT_EQ(text, a + "greenplum_node_a{hostname=\"seg2\",port=\"6001\"} 3\n" + "greenplum_node_a" +
                      repaired + " 1\n" + b + "greenplum_node_b" + repaired + " 2\n");
}

TEST(UnixSeconds, DropsTheFraction) {
  using namespace std::chrono;
  EXPECT_EQ(unixSeconds(sql::Time(microseconds(1592345387078000))), 1592345387);
  EXPECT_EQ(unixSeconds(sql::Time(microseconds(0))), 0);
  // Before the epoch the whole second is the earlier one.
  EXPECT_EQ(unixSeconds(sql::Time(microseconds(-1500000))), -2);
}

}  // namespace
}  // namespace tessellon::collector
