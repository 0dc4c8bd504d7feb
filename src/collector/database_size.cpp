/*
 * Reports the size and the table count of each database, then two cluster-wide percentages from
 * pg_stat_database. The size query runs first on the shared handle, and the names it returns drive
 * a loop that opens one connection per database, since a PostgreSQL session lists the tables of
 * its own database only. If the size query fails, the scrape ends there without counts or rates.
 * Later errors are collected while the remaining steps still run.
 */
#include "collector/database_size.h"

#include <chrono>
#include <string>
#include <vector>

#include "collector/scrape.h"
#include "platform/log/log.h"

namespace tessellon::collector {

using namespace std::chrono_literals;

// frozen: see docs/compatibility.md (units in names, "rat")
const metrics::Desc databaseSizeDesc("greenplum", "node", "database_name_mb_size",
                                     "Total MB size of each database name in the file system",
                                     {"dbname"});
const metrics::Desc tablesCountDesc("greenplum", "node", "database_table_total_count",
                                    "Total table count of each database name in the file system",
                                    {"dbname"});
const metrics::Desc hitCacheRateDesc(
    "greenplum", "server", "database_hit_cache_percent_rate",
    "Cache hit percent rat for all of database in greenplum server system");
const metrics::Desc txCommitRateDesc(
    "greenplum", "server", "database_transition_commit_percent_rate",
    "Transition commit percent rat for all of database in greenplum server system");

constexpr std::string_view sizesSql =
    "SELECT sodddatname as database_name,sodddatsize/(1024*1024) as database_size_mb from "
    "gp_toolkit.gp_size_of_database;";
// information_schema.tables lists views as well, and only what the connected role may access, so
// the count depends on that role's privileges.
constexpr std::string_view tablesCountSql =
    "SELECT count(*) as total from information_schema.tables where table_schema not in "
    "('gp_toolkit','information_schema','pg_catalog');";
// Sums over all databases before dividing, so busy databases weigh more: 900 hits and 100 reads
// give 900/1000*100 = 90. The sums of these bigint columns are numeric, so the division keeps its
// fraction.
constexpr std::string_view hitCacheRateSql =
    "select sum(blks_hit)/(sum(blks_read)+sum(blks_hit))*100 from pg_stat_database;";
constexpr std::string_view txCommitRateSql =
    "select sum(xact_commit)/(sum(xact_commit)+sum(xact_rollback))*100 from pg_stat_database;";

namespace {

// One rate step: a failed query or stream is reported; a value that does not
// read (NULL) gives 0; no row gives no sample.
MaybeError queryRate(sql::Handle& db, metrics::Sink& sink, std::string_view sql,
                     const metrics::Desc& desc) {
  Result<sql::Rows> rows = runQuery(db, {.sql = sql});
  if (rows.error) return rows.error;
  // next() is false both for an empty result and for a broken stream; err() tells the two apart.
  if (!rows.value.next()) {
    MaybeError streamErr = rows.value.err();
    rows.value.close();
    return streamErr;
  }
  sql::NullFloat64 rate;
  (void)rows.value.scan(rate);  // an unreadable rate counts as 0
  // Only the first row is wanted, so the result is closed here instead of being read to its end.
  rows.value.close();
  emit(sink, desc, rate.value);
  return std::nullopt;
}

}  // namespace

Result<double> queryTablesCount(const ConnectionSource& source, std::string_view dbname,
                                const std::optional<Deadline>& deadline) {
  // Asked for once per call, so the logged text and the connection agree even if the source
  // changes meanwhile.
  const std::string dsn = source();
  // The name goes in as a connection parameter of its own, never into the
  // text of the connection string, so no name can redirect the connection.
  const std::vector<std::pair<std::string, std::string>> database{{"dbname", std::string(dbname)}};
  if (log::enabled(log::Level::Debug)) {
    log::debug("Connection string is : " + sql::describe(dsn, database));
  }
  auto handle = sql::Handle::open(dsn, database);
  // Set before the query runs. Scrape passes the shared handle's deadline, so the databases share
  // the time that is left and do not each get a fresh allowance.
  handle->setDeadline(deadline);
  Result<double> count;
  count.error = forEachRow<double>(*handle, {.sql = tablesCountSql}, {.badRow = BadRow::Stop},
                                   [&](double total) { count.value = total; });
  // The error can arrive after the callback has stored a value, so the value is reset and a failed
  // count carries no number.
  if (count.error) count.value = 0;
  // Reached on success and failure alike, as nothing returns between the query and here.
  handle->close();
  return count;
}

MaybeError queryHitCacheRate(sql::Handle& db, metrics::Sink& sink) {
  return queryRate(db, sink, hitCacheRateSql, hitCacheRateDesc);
}

MaybeError queryTxCommitRate(sql::Handle& db, metrics::Sink& sink) {
  return queryRate(db, sink, txCommitRateSql, txCommitRateDesc);
}

MaybeError databaseSizeScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int) const {
  // The one statement of this scrape with a time limit of its own.
  const Query sizes{.sql = sizesSql, .log = QueryLog::BeforeQuery, .deadline = 10s};
  Result<sql::Rows> rows = runQuery(db, sizes);
  if (rows.error) return rows.error;

  std::vector<MaybeError> errs;
  // Names are kept until the size rows have been read, so the per-database connections are opened
  // after that loop and not inside it.
  std::vector<std::string> names;
  errs.push_back(forEachRow<std::string, double>(rows.value, {.badRow = BadRow::Skip},
                                                 [&](std::string& name, double sizeMb) {
                                                   // Must come before the move below, which leaves name
                                                   // unspecified and would spoil the label.
                                                   emit(sink, databaseSizeDesc, sizeMb, {name});
                                                   names.push_back(std::move(name));
                                                 }));
  // Also covers names read before a stream error. With three databases and one failed count, three
  // sizes, two counts and one error come out.
  for (const auto& name : names) {
    auto count = queryTablesCount(source, name, db.deadline());
    if (count.error) {
      // No sample is sent for this database, so a failure cannot be taken for a count of 0.
      errs.push_back(count.error);
    } else {
      emit(sink, tablesCountDesc, count.value, {name});
    }
  }
  errs.push_back(queryHitCacheRate(db, sink));
  errs.push_back(queryTxCommitRate(db, sink));
  return combineErr(errs);
}

std::span<const metrics::Desc* const> databaseSizeScraper::Families() const {
  static const metrics::Desc* const families[] = {&databaseSizeDesc, &tablesCountDesc,
                                                  &hitCacheRateDesc, &txCommitRateDesc};
  return families;
}

}  // namespace tessellon::collector
