#include "collector/cluster_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/generation.h"
#include "collector/scrape.h"
#include "integration/scrapers/scraper_harness.h"

namespace tessellon::collector {
namespace {

using namespace testing::scraper_test_names;

// Matched against the fully qualified names the scraper's descriptors yield, so renaming a metric
// there fails these tests.
constexpr const char* stateFamily = "greenplum_cluster_state";
constexpr const char* upTimeFamily = "greenplum_cluster_uptime";
constexpr const char* syncFamily = "greenplum_cluster_sync";
constexpr const char* loadTimeFamily = "greenplum_cluster_config_last_load_time_seconds";

class ClusterStateTest : public testing::ScraperTest<clusterStateScraper> {
 protected:
  // The product's three-part version on each shape (Cloudberry's without
  // its "-incubating").
  std::string version() const {
    // There is no default case, so a compiler that checks enum switches can point out a new shape.
    // One that gets no case of its own falls through to 2.0.0, as Cb2 does by its break.
    switch (GetParam()) {
      case Gp::V6:
        return "6.20.0";
      case Gp::V5:
        return "5.28.4";
      case Gp::V7:
        return "7.0.0";
      case Gp::Cb2:
        break;
    }
    return "2.0.0";
  }

  // The load time the fixture reports: the server's own from 6 on, a fixed
  // literal (2020-06-16 22:09:47 UTC) on 5.
  double loadTime() const {
    // From 6 on the value is asked of the server at the time of the call. The floor drops the
    // fraction, so it can be compared for equality with a sample in whole seconds.
    if (GetParam() == Gp::V5) return 1592345387;
    return std::stod(testing::superExec("select floor(extract(epoch from pg_conf_load_time()))"));
  }

  // Keeps push order and repeats, so comparing the result also catches a sample that is out of
  // place or sent twice.
  std::vector<std::string> families() const {
    std::vector<std::string> out;
    for (const auto& s : sink.samples) out.push_back(s.desc->fqName());
    return out;
  }
};

TEST_P(ClusterStateTest, ReportsStateUptimeSyncAndLoadTime) {
  EXPECT_EQ(scrape(testing::conninfo(GetParam())), std::nullopt);

  const auto got = testing::emitted(sink);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Emitted{stateFamily, {version(), "mdw", "smdw"}, 1}));
  EXPECT_EQ(got[1].family, upTimeFamily);
  EXPECT_GT(got[1].value, 0);
  EXPECT_EQ(got[2], (Emitted{syncFamily, {}, 1}));
  EXPECT_EQ(got[3], (Emitted{loadTimeFamily, {}, loadTime()}));

  const std::string loadTimeSql(
      sqlFor(ver(), {.greenplum5 = configLoadTimeSqlBelow6, .greenplum6 = configLoadTimeSql}));
  EXPECT_THAT(logs.messages(log::Level::Debug),
              ElementsAre("Query Database: " + std::string(probeSql),
                          "Query Database Version: " +
                              std::string(sqlFor(ver(), {.greenplum5 = versionSql,
                                                         .greenplum6 = versionSql,
                                                         .postgres12 = versionSqlFrom7})),
                          "Query Database Master Name: " + std::string(masterSql),
                          "Query Database Standby Name: " + std::string(standbySql),
                          "Query Database Up Time: " + std::string(upTimeSql),
                          "Query Database Sync : " + std::string(syncSql),
                          "Query Database Config load Time : " + loadTimeSql));
}

TEST_P(ClusterStateTest, FailedProbeGivesTheErrorSampleAlone) {
  // The connection still opens; the probe's read of gp_id is what gets refused.
  testing::SuperChange unreadable("REVOKE SELECT ON public.gp_id FROM PUBLIC",
                                  "GRANT SELECT ON public.gp_id TO PUBLIC");

  const MaybeError err = scrape(testing::conninfo(GetParam()));

  // The three labels stay present but empty, and no uptime, sync or load time sample follows.
  EXPECT_EQ(testing::emitted(sink), (std::vector<Emitted>{{stateFamily, {"", "", ""}, 0}}));
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("permission denied for table gp_id"));
  EXPECT_THAT(logs.messages(log::Level::Error),
              ElementsAre("get metrics for scraper, error:" + err->message));
  expectErrorLinesFrom("cluster_state.cpp");
}

// A failed step leaves its label empty or its own sample out; the errors come
// in the order master, version, uptime, sync, standby, load time.
TEST_P(ClusterStateTest, FailedStepsLeaveTheirPartOut) {
  struct Case {
    const char* name;
    const char* shadowSql;
    std::vector<std::string> labels;  // of greenplum_cluster_state; {} for the fixture's
    std::vector<std::string> families;
    std::vector<const char*> errors;  // parts of the message, in order
    bool notBelow6 = false;           // the step reads the server only from 6 on
  };
  const std::string v = version();
  // A missing master row is an error, but a missing standby row just leaves its label empty. The
  // random() in the failing view is volatile, so the division is left for execution and fails when
  // the sync query reads the view.
  const std::vector<Case> cases{
      {"master missing and sync failing",
       "CREATE VIEW gp_segment_configuration AS SELECT * FROM public.gp_segment_configuration "
       "WHERE role <> 'p'; "
       "CREATE VIEW pg_stat_replication AS SELECT 'streaming'::text AS state "
       "WHERE 1 / (random() * 0)::int = 1",
       {v, "", "smdw"},
       {stateFamily, upTimeFamily, loadTimeFamily},
       {"hostname for master node not found; ", "division by zero"}},
      {"no standby",
       "CREATE VIEW gp_segment_configuration AS SELECT * FROM public.gp_segment_configuration "
       "WHERE role <> 'm'",
       {v, "mdw", ""},
       {stateFamily, upTimeFamily, syncFamily, loadTimeFamily},
       {}},
      {"NULL master name stops its step",
       "CREATE VIEW gp_segment_configuration AS SELECT dbid, content, role, preferred_role, "
       "mode, status, port, NULL::text AS hostname, address, datadir FROM "
       "public.gp_segment_configuration",
       {v, "", ""},
       {stateFamily, upTimeFamily, syncFamily, loadTimeFamily},
       {"hostname", "NULL", "; ", "hostname", "NULL"}},
      {"version without Greenplum, uptime failing",
       "CREATE FUNCTION version() RETURNS text LANGUAGE sql AS $$ SELECT 'PostgreSQL 15'::text $$; "
       "CREATE FUNCTION pg_postmaster_start_time() RETURNS timestamptz LANGUAGE plpgsql AS "
       "$$ BEGIN RAISE EXCEPTION 'no start time'; END $$",
       {"", "mdw", "smdw"},
       {stateFamily, syncFamily, loadTimeFamily},
       {"NULL", "; ", "no start time"}},
      {"load time failing",
       "CREATE FUNCTION pg_conf_load_time() RETURNS timestamptz LANGUAGE plpgsql AS "
       "$$ BEGIN RAISE EXCEPTION 'no load time'; END $$",
       {v, "mdw", "smdw"},
       {stateFamily, upTimeFamily, syncFamily},
       {"no load time"},
       true},
  };
  for (const auto& c : cases) {
    // On 5 the load time is a literal in the query, so shadowing the function would make nothing
    // fail.
    if (c.notBelow6 && GetParam() == Gp::V5) continue;
    SCOPED_TRACE(c.name);
    // The sink outlives the iteration; without this, families() would also list the previous
    // case's samples.
    sink.samples.clear();
    // Scoped to the iteration, so one case's replacements are gone before the next case sets up
    // its own.
    testing::Shadow shadow(c.shadowSql);

    const MaybeError err = scrape(shadow.conninfo(GetParam()));

    EXPECT_EQ(families(), c.families);
    ASSERT_FALSE(sink.samples.empty());
    EXPECT_EQ(sink.samples[0].labelValues, c.labels);
    // State stays 1 in every case here, since the probe itself succeeded.
    EXPECT_EQ(sink.samples[0].value, 1);
    if (c.errors.empty()) {
      EXPECT_EQ(err, std::nullopt);
      continue;
    }
    ASSERT_TRUE(err.has_value());
    // Each part is searched for from the end of the previous one, which checks order as well as
    // presence. If the 36 characters of "hostname for master node not found; " match at 0,
    // "division by zero" must start at 36 or later. Likewise the second "hostname" of the NULL
    // case has to come after the separator, so it proves a second error.
    std::size_t at = 0;
    for (const char* part : c.errors) {
      const auto found = err->message.find(part, at);
      ASSERT_NE(found, std::string::npos) << part << " after " << at << " in " << err->message;
      at = found + std::string_view(part).size();
    }
  }
}

TEST_P(ClusterStateTest, FailedUptimeQueryIsLoggedByItsStep) {
  testing::Shadow shadow(
      "CREATE FUNCTION pg_postmaster_start_time() RETURNS timestamptz LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'no start time'; END $$");

  const MaybeError err = scrape(shadow.conninfo(GetParam()));

  ASSERT_TRUE(err.has_value());
  const auto errors = logs.messages(log::Level::Error);
  // A single error line for the whole scrape: the failing step does not add one beside the
  // scraper's own.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("get metrics for scraper, error:"));
  EXPECT_THAT(errors[0], HasSubstr("no start time"));
  expectErrorLinesFrom("cluster_state.cpp");
}

INSTANTIATE_TEST_SUITE_P(Versions, ClusterStateTest, testing::everyShape, testing::versionName);

}  // namespace
}  // namespace tessellon::collector
