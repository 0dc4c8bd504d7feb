/*
 * Reports each account name as a sample of value 1, then how many such samples there were, all
 * from one query. If the query fails, neither family is emitted; if the stream breaks off, the
 * count covers the names read so far and the error is still returned.
 */
#include "collector/users.h"

#include <string>

#include "collector/scrape.h"

namespace tessellon::collector {

const metrics::Desc usersNameDesc("greenplum", "server", "users_name_list",
                                  "Each user account name for current greenplum database",
                                  {"username"});
const metrics::Desc usersCountDesc("greenplum", "server", "users_total_count",
                                   "Total user account number for current greenplum database");

constexpr std::string_view usersSql = "SELECT usename from pg_catalog.pg_user;";

MaybeError usersScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int) const {
  Result<sql::Rows> rows = runQuery(db, {.sql = usersSql});
  if (rows.error) return rows.error;
  // Raised once per name emitted: five rows with one unreadable give four names and a count of 4.
  int count = 0;
  MaybeError err =
      forEachRow<std::string>(rows.value, {.badRow = BadRow::Skip}, [&](std::string& username) {
        emit(sink, usersNameDesc, 1, {std::move(username)});
        ++count;
      });
  // The count matches the names reported: unreadable rows are not counted.
  emit(sink, usersCountDesc, static_cast<double>(count));
  // Returned only now, so that skipped rows do not cost the count.
  return err;
}

std::span<const metrics::Desc* const> usersScraper::Families() const {
  static const metrics::Desc* const families[] = {&usersNameDesc, &usersCountDesc};
  return families;
}

}  // namespace tessellon::collector
