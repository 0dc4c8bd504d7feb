#pragma once

// Table-driven scrapes of one scraper against stand-ins for the relations it
// reads: each case puts its stand-ins in a shadow schema (dropped on every
// way out, the fixture untouched), scrapes once and compares what was pushed
// and returned.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "collector/scraper.h"
#include "integration/scrapers/scraper_harness.h"
#include "support/log_capture.h"

namespace tessellon::testing {

struct ScrapeCase {
  const char* name;
  std::string shadowSql;  // the stand-ins; empty: none
  const char* database;   // where the scraper connects
  std::vector<Emitted> want;
  std::string error;  // part of the returned error; empty: no error
};

// One scrape over a fresh connection, into sink.
inline MaybeError scrapeOnce(const collector::Scraper& scraper, Gp gp, const std::string& conninfo,
                             VectorSink& sink) {
  auto db = sql::Handle::open(conninfo);
  return scraper.Scrape(*db, sink, majorVersion(gp));
}

// For scrapers that log their query text once and leave every error to the
// collector to log.
inline void checkScrapeCases(const collector::Scraper& scraper, Gp gp, std::string_view query,
                             const std::vector<ScrapeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Shadow> shadow;
    if (!c.shadowSql.empty()) shadow.emplace(c.shadowSql, c.database);
    VectorSink sink;
    LogCapture logs;

    const MaybeError err =
        scrapeOnce(scraper, gp, shadow ? shadow->conninfo(gp) : conninfo(gp, c.database), sink);

    EXPECT_EQ(emitted(sink), c.want);
    if (c.error.empty()) {
      EXPECT_EQ(err, std::nullopt);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_THAT(err->message, ::testing::HasSubstr(c.error));
    }
    EXPECT_THAT(logs.messages(log::Level::Debug),
                ::testing::ElementsAre("Query Database: " + std::string(query)));
    EXPECT_TRUE(logs.messages(log::Level::Error).empty());
  }
}

}  // namespace tessellon::testing
