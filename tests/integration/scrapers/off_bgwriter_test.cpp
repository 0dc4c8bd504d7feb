#include "collector/bgwriter_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "collector/cluster_state.h"
#include "collector/collector.h"
#include "collector/scrape.h"
#include "integration/scrapers/scraper_harness.h"
#include "platform/metrics/registry.h"
#include "support/connection_sources.h"
#include "support/log_capture.h"

namespace tessellon::collector {
namespace {

using namespace testing::scraper_test_names;

constexpr const char* stateFamily = "greenplum_cluster_state";

// The order is part of the check: expected and pushed samples are matched by index, and the tests
// address positions 2, 3, 8 and 10 directly. The first ten are counters and the last is a gauge,
// so a new family changes those numbers too.
const std::vector<std::string> bgWriterFamilies{
    "greenplum_server_bgwriter_checkpoints_timed_total",
    "greenplum_server_bgwriter_checkpoints_req_total",
    "greenplum_server_bgwriter_checkpoint_write_time_seconds_total",
    "greenplum_server_bgwriter_checkpoint_sync_time_seconds_total",
    "greenplum_server_bgwriter_buffers_checkpoint_total",
    "greenplum_server_bgwriter_buffers_clean_total",
    "greenplum_server_bgwriter_maxwritten_clean_total",
    "greenplum_server_bgwriter_buffers_backend_total",
    "greenplum_server_bgwriter_buffers_backend_fsync_total",
    "greenplum_server_bgwriter_buffers_alloc_total",
    "greenplum_server_bgwriter_stats_reset_timestamp",
};

// The eleven samples with these values, in push order.
std::vector<Emitted> bgWriterSamples(const std::vector<double>& values) {
  std::vector<Emitted> out;
  // The loop runs over the families, so a shorter value list makes at() throw, while surplus
  // values would go unnoticed.
  for (std::size_t i = 0; i < bgWriterFamilies.size(); ++i) {
    out.push_back({bgWriterFamilies[i], {}, values.at(i)});
  }
  return out;
}

// 2020-06-16 22:09:47 UTC: the fixed reset time older clusters report.
constexpr double fixedResetTime = 1592345387;

// A stand-in for pg_stat_bgwriter with the given rows (each the view's eleven
// columns), searched before pg_catalog.
std::string bgWriterView(std::string_view rowsSql) {
  // The rows become a parenthesised subquery, which lets the text end in its own clause, such as
  // the LIMIT 0 of the empty view case. Column names come from the alias list; column types come
  // from the casts in the first row.
  return "CREATE VIEW pg_stat_bgwriter AS SELECT * FROM (" + std::string(rowsSql) +
         ") AS v(checkpoints_timed, checkpoints_req, checkpoint_write_time, "
         "checkpoint_sync_time, buffers_checkpoint, buffers_clean, maxwritten_clean, "
         "buffers_backend, buffers_backend_fsync, buffers_alloc, stats_reset)";
}

using BgWriterTest = testing::ScraperTest<bgWriterStateScraper>;

TEST_P(BgWriterTest, LiveStatisticsAsTenCountersAndTheResetTime) {
  EXPECT_EQ(scrape(testing::conninfo(GetParam())), std::nullopt);

  // Stops the test on a wrong count, since the loop and the checks after it index both lists
  // without bounds checks.
  ASSERT_EQ(sink.samples.size(), bgWriterFamilies.size());
  for (std::size_t i = 0; i < sink.samples.size(); ++i) {
    const auto& s = sink.samples[i];
    SCOPED_TRACE(bgWriterFamilies[i]);
    EXPECT_EQ(s.desc->fqName(), bgWriterFamilies[i]);
    EXPECT_TRUE(s.labelValues.empty());
    EXPECT_EQ(s.type, i < 10 ? metrics::ValueType::Counter : metrics::ValueType::Gauge);
    // Live statistics differ from run to run, so apart from the fixed values below just the sign
    // can be checked.
    EXPECT_GE(s.value, 0);
  }
  if (GetParam() == Gp::V5) {
    // No checkpoint times, no backend fsyncs and a fixed reset time.
    EXPECT_EQ(sink.samples[2].value, 0);
    EXPECT_EQ(sink.samples[3].value, 0);
    EXPECT_EQ(sink.samples[8].value, 0);
    EXPECT_EQ(sink.samples[10].value, fixedResetTime);
  } else {
    // The expected time is floored in SQL because the scraper reports whole seconds; the text
    // result is then parsed as a double.
    EXPECT_EQ(sink.samples[10].value,
              std::stod(testing::superExec(
                  "select floor(extract(epoch from stats_reset)) from pg_stat_bgwriter")));
  }

  const std::string query(
      sqlFor(ver(), {.greenplum5 = bgWriterSqlBelow6, .greenplum6 = bgWriterSql}));
  // ElementsAre with one element also demands that the scrape logs a single debug line.
  EXPECT_THAT(logs.messages(log::Level::Debug), ElementsAre("Query Database: " + query));
  EXPECT_TRUE(logs.messages(log::Level::Error).empty());
}

TEST_P(BgWriterTest, KnownStatistics) {
  struct Case {
    const char* name;
    std::string shadowSql;
    std::vector<double> want6, want5;  // the eleven values; empty: no sample
    const char* error = nullptr;       // part of the returned error
    bool logged = false;               // the error is also logged by the scraper
  };
  const std::string known =
      "VALUES (3::bigint, 4::bigint, 12345.6::float8, 250::float8, 5::bigint, 6::bigint, "
      "7::bigint, 8::bigint, 9::bigint, 10::bigint, '2024-01-01 00:00:00.9+00'::timestamptz)";
  // 12345.6 ms is 12.3456 s, as near as a double gets after the division.
  const std::vector<double> known6{3, 4, 12345.6 / 1000, 0.25, 5, 6, 7, 8, 9, 10, 1704067200};
  // Derived from the same row as known6: both checkpoint times and the 9 backend fsyncs turn into
  // 0, and the row's own reset time gives way to the fixed one.
  const std::vector<double> known5{3, 4, 0, 0, 5, 6, 7, 8, 0, 10, fixedResetTime};
  // The time cases run in a session nine hours ahead of UTC. With a zone, the server shows the
  // reset time as 09:00:00.9+09, which must still give 1704067200. Without one, reading midnight
  // in the session's zone would give 1704034800, so the expected value proves that UTC is used. A
  // NULL count is logged by the scraper as well as returned; an empty view is just returned as an
  // error.
  const std::vector<Case> cases{
      {"milliseconds become seconds, the reset time loses its fraction", bgWriterView(known),
       known6, known5},
      {"only the first of two rows",
       bgWriterView(known + ", (30, 40, 1, 1, 50, 60, 70, 80, 90, 100, '2025-01-01 00:00:00+00')"),
       known6, known5},
      {"a reset time without time zone counts as UTC",
       bgWriterView("VALUES (3::bigint, 4::bigint, 12345.6::float8, 250::float8, 5::bigint, "
                    "6::bigint, 7::bigint, 8::bigint, 9::bigint, 10::bigint, "
                    "'2024-01-01 00:00:00.9'::timestamp)"),
       known6, known5},
      {"NULL checkpoint count",
       bgWriterView("VALUES (NULL::bigint, 4::bigint, 1::float8, 1::float8, 5::bigint, "
                    "6::bigint, 7::bigint, 8::bigint, 9::bigint, 10::bigint, now())"),
       {},
       {},
       "column 1 (\"checkpoints_timed\"): NULL",
       true},
      {"empty view", bgWriterView(known + " LIMIT 0"), {}, {}, "bgwriter not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sink and log belong to the whole test, not to one case: the sink is emptied here, and the
    // error lines are counted before the scrape so that later checks see just what this case
    // added.
    sink.samples.clear();
    testing::Shadow shadow(c.shadowSql);
    const std::size_t errorLines = logs.messages(log::Level::Error).size();

    // A session zone away from UTC, so that a reset time with time zone is
    // shown with an offset.
    const MaybeError err = scrape(shadow.conninfo(GetParam(), "-c TimeZone=Asia/Tokyo"));

    const auto& want = GetParam() == Gp::V6 ? c.want6 : c.want5;
    // An empty list must not reach bgWriterSamples, where at(0) would throw.
    EXPECT_EQ(testing::emitted(sink),
              want.empty() ? std::vector<Emitted>{} : bgWriterSamples(want));
    if (c.error == nullptr) {
      EXPECT_EQ(err, std::nullopt);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_THAT(err->message, HasSubstr(c.error));
    }
    const auto errors = logs.messages(log::Level::Error);
    if (c.logged) {
      // Asserted before back() is used, which needs a non-empty list and must refer to this case's
      // line.
      ASSERT_EQ(errors.size(), errorLines + 1);
      EXPECT_EQ(errors.back(), "get metrics for scraper, error:" + err->message);
      expectErrorLinesFrom("bgwriter_state.cpp");
    } else {
      EXPECT_EQ(errors.size(), errorLines);
    }
  }
}

// On 6 the reset time is read from the view, so a NULL there fails the row;
// older clusters select a literal instead.
TEST_P(BgWriterTest, NullResetTime) {
  testing::Shadow shadow(
      bgWriterView("VALUES (3::bigint, 4::bigint, 1::float8, 1::float8, 5::bigint, 6::bigint, "
                   "7::bigint, 8::bigint, 9::bigint, 10::bigint, NULL::timestamptz)"));

  const MaybeError err = scrape(shadow.conninfo(GetParam()));

  if (GetParam() == Gp::V6) {
    // The ten readable columns are not pushed either: the row is reported whole or not at all.
    EXPECT_TRUE(sink.samples.empty());
    ASSERT_TRUE(err.has_value());
    // The message counts columns from 1, so column 11 is the sample at index 10.
    EXPECT_THAT(err->message, HasSubstr("column 11 (\"stats_reset\"): NULL"));
  } else {
    EXPECT_EQ(err, std::nullopt);
    EXPECT_EQ(testing::emitted(sink),
              bgWriterSamples({3, 4, 0, 0, 5, 6, 7, 8, 0, 10, fixedResetTime}));
  }
}

TEST_P(BgWriterTest, FailedQueryGivesTheErrorSampleAlone) {
  // A table with just the first column lets the name resolve but makes the query fail on the
  // second, before any row is read.
  testing::Shadow shadow("CREATE TABLE pg_stat_bgwriter (checkpoints_timed bigint)");

  const MaybeError err = scrape(shadow.conninfo(GetParam()));

  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("column \"checkpoints_req\" does not exist"));
  // Unlike an unreadable row, which pushes nothing, a failed query pushes a cluster state sample
  // with three empty labels and value 0.
  EXPECT_EQ(testing::emitted(sink), (std::vector<Emitted>{{stateFamily, {"", "", ""}, 0}}));
  // Compares addresses, so a separate descriptor with the same name would not pass.
  EXPECT_EQ(sink.samples[0].desc, &stateDesc);
  EXPECT_THAT(logs.messages(log::Level::Error),
              ElementsAre("get metrics for scraper, error:" + err->message));
  expectErrorLinesFrom("bgwriter_state.cpp");
  EXPECT_EQ(logs.messages(log::Level::Debug).size(), 1u) << "a failed query is logged too";
}

// KnownStatistics treats each version other than 6 as 5, so adding a version here needs its own
// expected values there.
INSTANTIATE_TEST_SUITE_P(Versions, BgWriterTest, ::testing::Values(Gp::V6, Gp::V5),
                         testing::versionName);

// A flat copy of one sample, comparable with == and printed readably by GoogleTest when a
// comparison fails.
struct StateSample {
  std::string master, standby, version;  // labels sorted by name
  double value;
  friend bool operator==(const StateSample&, const StateSample&) = default;
  friend void PrintTo(const StateSample& s, std::ostream* os) {
    *os << "{master=\"" << s.master << "\",standby=\"" << s.standby << "\",version=\"" << s.version
        << "\"} " << s.value;
  }
};

// The greenplum_cluster_state samples of a gathered response, in its order.
std::vector<StateSample> stateSamples(const metrics::Gathered& gathered) {
  std::vector<StateSample> out;
  for (const auto& family : gathered.families) {
    if (family.name() != stateFamily) continue;
    for (std::size_t i = 0; i < family.size(); ++i) {
      const auto s = family.sample(i);
      EXPECT_EQ(s.labelCount(), 3u);
      // Labels are taken by position, which relies on the name order: 0 is master, 1 standby, 2
      // version.
      out.push_back({std::string(s.labelValue(0)), std::string(s.labelValue(1)),
                     std::string(s.labelValue(2)), s.value()});
    }
  }
  return out;
}

// Through a real collector and registry: the background writer's error sample
// alone, beside the cluster state's sample, or merged with the cluster state's
// own error sample when both fail.
TEST(BgWriterErrorSample, InTheGatheredResponse) {
  const bgWriterStateScraper bgWriter;
  const clusterStateScraper clusterState;
  const char* failingBgWriter = "CREATE TABLE pg_stat_bgwriter (checkpoints_timed bigint)";
  // Found ahead of the fixture's function through the search path, it raises as soon as it is
  // called, which makes the cluster state scrape fail.
  const char* failingProbe =
      "CREATE FUNCTION gp_dist_random(relation text) RETURNS SETOF int LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'segment down'; END $$";
  struct Case {
    const char* name;
    std::string shadowSql;
    std::vector<const Scraper*> scrapers;
    std::vector<StateSample> want;
    std::size_t droppedSamples;
  };
  // In the last case both scrapers push the same labels and value, so one sample stays in the
  // response and the other shows up as one gather error. In the second case the labels differ, so
  // both samples stay and nothing is dropped.
  const std::vector<Case> cases{
      {"cluster state scraper off", failingBgWriter, {&bgWriter}, {{"", "", "", 0}}, 0},
      {"cluster state scraper answering",
       failingBgWriter,
       {&bgWriter, &clusterState},
       {{"", "", "", 0}, {"mdw", "smdw", "6.20.0", 1}},
       0},
      {"cluster state scraper failing too",
       std::string(failingBgWriter) + "; " + failingProbe,
       {&clusterState, &bgWriter},
       {{"", "", "", 0}},
       1},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Shadow shadow(c.shadowSql);
    // Collector and registry are built anew for each case, so no result carries over; the scrapers
    // are passed as pointers and are declared outside the loop to outlive them.
    const auto collector = NewCollector(c.scrapers, testing::fixedSource(shadow.conninfo(Gp::V6)));
    metrics::Registry registry;
    ASSERT_EQ(registry.registerCollector(*collector), std::nullopt);

    const metrics::Gathered gathered = registry.gather();

    EXPECT_EQ(stateSamples(gathered), c.want);
    EXPECT_EQ(gathered.errors.size(), c.droppedSamples);
    // The failed scrape must leave no background writer family behind, not even one with zero
    // values.
    for (const auto& family : gathered.families) {
      EXPECT_FALSE(family.name().starts_with("greenplum_server_bgwriter_")) << family.name();
    }
  }
}

}  // namespace
}  // namespace tessellon::collector
