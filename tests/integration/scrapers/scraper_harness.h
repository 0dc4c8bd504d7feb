#pragma once

// Helpers for scraper tests against the test server: a fixture per scraper
// and version, what a scraper pushed, flattened for exact comparison, and
// server changes that are undone on every way out of a test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/metrics/metrics.h"
#include "platform/sql/sql.h"
#include "support/log_capture.h"
#include "support/test_cluster.h"
#include "support/vector_sink.h"

namespace tessellon::testing {

// The major version the collector reads on a fixture (Cloudberry is served
// as Greenplum 7).
inline int majorVersion(Gp gp) {
  switch (gp) {
    case Gp::V6:
      return 6;
    case Gp::V5:
      return 5;
    case Gp::V7:
    case Gp::Cb2:
      break;
  }
  return 7;
}

// The name of a fixture in test names.
inline std::string shapeName(Gp gp) {
  switch (gp) {
    case Gp::V6:
      return "Gp6";
    case Gp::V5:
      return "Gp5";
    case Gp::V7:
      return "Gp7";
    case Gp::Cb2:
      break;
  }
  return "Cb2";
}

// Every fixture, for INSTANTIATE_TEST_SUITE_P.
inline const auto everyShape = ::testing::Values(Gp::V6, Gp::V5, Gp::V7, Gp::Cb2);

// Test names of the fixtures, for INSTANTIATE_TEST_SUITE_P.
inline std::string versionName(const ::testing::TestParamInfo<Gp>& info) {
  return shapeName(info.param);
}

// A test of one scraper type, run on each fixture version: each scrape goes
// over a fresh connection into the test's sink, and the test's log is kept.
template <class ScraperType>
class ScraperTest : public ::testing::TestWithParam<Gp> {
 protected:
  int ver() const { return majorVersion(GetParam()); }

  // Another generation's SQL names columns this fixture's views lack, so
  // scraping with it makes every version-dependent query fail (Greenplum 5's
  // procpid and current_query exist nowhere else).
  int otherVer() const { return ver() == 5 ? 6 : 5; }

  MaybeError scrape(const std::string& conninfo, int asVersion) {
    auto db = sql::Handle::open(conninfo);
    return ScraperType().Scrape(*db, sink, asVersion);
  }
  MaybeError scrape(const std::string& conninfo) { return scrape(conninfo, ver()); }
  // Over the fixture role of the test's version.
  MaybeError scrape() { return scrape(testing::conninfo(GetParam())); }

  // Every error line logged so far names the scraper's own source file and
  // a line in it, as the steps that report their own failure must.
  void expectErrorLinesFrom(std::string_view file) const {
    for (const auto& entry : logs.at(log::Level::Error)) {
      EXPECT_TRUE(entry.source.starts_with(std::string(file) + ":")) << entry.source;
    }
  }

  VectorSink sink;
  LogCapture logs;
};

// One pushed sample: family, label values in order, value.
struct Emitted {
  std::string family;
  std::vector<std::string> labels;
  double value = 0;

  friend bool operator==(const Emitted&, const Emitted&) = default;
  friend void PrintTo(const Emitted& e, std::ostream* os) {
    *os << e.family << "{";
    for (std::size_t i = 0; i < e.labels.size(); ++i)
      *os << (i ? "," : "") << '"' << e.labels[i] << '"';
    *os << "} " << e.value;
  }
};

// Every sample in push order; a sample that carries an error instead of a
// value fails the test.
inline std::vector<Emitted> emitted(const VectorSink& sink) {
  std::vector<Emitted> out;
  for (const auto& s : sink.samples) {
    EXPECT_FALSE(s.error.has_value()) << s.error->message;
    out.push_back({s.desc ? s.desc->fqName() : "", s.labelValues, s.value});
  }
  return out;
}

// Runs `apply` as the superuser now and `undo` when it leaves scope.
class SuperChange {
 public:
  SuperChange(const std::string& apply, std::string undo, std::string database = "postgres")
      : undo_(std::move(undo)), database_(std::move(database)) {
    superExec(apply, database_);
  }
  ~SuperChange() { superExec(undo_, database_); }
  SuperChange(const SuperChange&) = delete;
  SuperChange& operator=(const SuperChange&) = delete;

 private:
  std::string undo_;
  std::string database_;
};

// A schema searched before the fixture's by the connection strings it hands
// out, holding stand-ins a test needs (a failing function, a view with other
// rows); the fixture itself stays untouched. `objectsSql` runs as the
// superuser with the schema first on the search path, so unqualified names
// are created in it. Dropped on every way out.
class Shadow {
 public:
  static constexpr const char* schema = "tessellon_shadow";

  explicit Shadow(std::string_view objectsSql, std::string database = "postgres")
      : database_(std::move(database)) {
    // A test program that died mid-case may have left the schema behind.
    superExec(std::string("DROP SCHEMA IF EXISTS ") + schema + " CASCADE; CREATE SCHEMA " + schema +
                  "; SET search_path = " + schema + ", public; " + std::string(objectsSql) +
                  "; GRANT USAGE ON SCHEMA " + schema +
                  " TO PUBLIC; GRANT SELECT ON ALL TABLES IN SCHEMA " + schema + " TO PUBLIC;",
              database_);
  }
  ~Shadow() { superExec(std::string("DROP SCHEMA ") + schema + " CASCADE", database_); }
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;

  // The fixture role's connection string with the shadow schema first, and
  // any further server settings ("-c name=value" each).
  std::string conninfo(Gp gp, std::string_view moreOptions = "") const {
    const std::string path = std::string(schema) + "," + role(gp) + ",public,pg_catalog";
    std::string options = "-c search_path=" + path;
    if (!moreOptions.empty()) options.append(" ").append(moreOptions);
    return testing::conninfo(gp, database_) + " options='" + options + "'";
  }

 private:
  std::string database_;
};

// A database of its own for one test, dropped on every way out (sessions
// still on it are ended).
class ScratchDatabase {
 public:
  explicit ScratchDatabase(std::string name, std::string_view createOptions = "")
      : name_(std::move(name)) {
    superExec("DROP DATABASE IF EXISTS " + quoted() + " WITH (FORCE)");
    superExec("CREATE DATABASE " + quoted() + " " + std::string(createOptions));
  }
  ~ScratchDatabase() { superExec("DROP DATABASE IF EXISTS " + quoted() + " WITH (FORCE)"); }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }

 private:
  // The name as an SQL identifier; test names hold no double quote.
  std::string quoted() const { return '"' + name_ + '"'; }
  std::string name_;
};

// The names scraper tests use throughout; `using namespace
// testing::scraper_test_names;` brings them in.
namespace scraper_test_names {
using tessellon::testing::Emitted;
using tessellon::testing::Gp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
}  // namespace scraper_test_names

}  // namespace tessellon::testing
