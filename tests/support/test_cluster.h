#pragma once

// The throwaway PostgreSQL server that the test run starts (scripts/test-cluster),
// shaped by the fixtures in tests/fixtures/ to answer like a Greenplum master.
// Integration and end-to-end tests find it through $TESSELLON_TEST_CLUSTER.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellon::testing {

// Which server the connection plays (Greenplum 6, 5, 7 or Cloudberry 2):
// each has a role of its own whose search_path puts that shape's shim schema
// first.
enum class Gp { V6, V5, V7, Cb2 };

struct ClusterInfo {
  std::string socketDir;           // unix socket directory
  std::string host = "127.0.0.1";  // loopback TCP address
  int port = 0;
  std::string superuser;  // trusted over the unix socket
};

// Parsed once from the file named by $TESSELLON_TEST_CLUSTER; aborts the test
// program with a clear message when the variable or file is missing.
const ClusterInfo& cluster();

// The fixture role of a shape and its password, as the cluster's V6_URL,
// V5_URL, V7_URL and CB2_URL lines give them (the v6 role's password holds a blank, a colon, an
// at-sign and a slash).
std::string role(Gp gp);
std::string password(Gp gp);

// key=value connection string of the fixture role over TCP with its password.
std::string conninfo(Gp gp, std::string_view database = "postgres");
// The same as a postgresql:// URL (user and password percent-encoded).
std::string url(Gp gp, std::string_view database = "postgres");
// key=value connection string of the superuser over the unix socket.
std::string superConninfo(std::string_view database = "postgres");

// The SQL_EXPORTER_* variables that reach the fixture role of a version.
std::vector<std::pair<std::string, std::string>> exporterEnv(
    Gp gp, std::string_view database = "postgres");

// Runs SQL as the superuser; fails the current test (ADD_FAILURE) with the
// server's message on error. Returns the first column of the first row, or "".
std::string superExec(std::string_view sql, std::string_view database = "postgres");
// The same over any connection string.
std::string execAs(std::string_view conninfo, std::string_view sql);

// Creates the Greenplum stand-ins of tests/fixtures/greenplum.sql (shim
// schemas, gp_segment_configuration, gp_toolkit, the monitoring relations)
// in another database, e.g. one a test made with its own encoding. Fails the
// current test on error. The caller drops the database when done.
void loadFixture(std::string_view database);

// Baseline of the loaded fixture, for exact expectations (details in the
// comments of tests/fixtures/*.sql):
// - databases besides template0: gpdb_empty, gpdb_sales, postgres, template1;
//   gp_toolkit.gp_size_of_database lists gpdb_empty and gpdb_sales (as
//   Greenplum's view, not template0, template1 or postgres);
//   gp_toolkit.gp_disk_free: sdw1 400, sdw2 300 GB (" sdw1", " sdw2" for the
//   Greenplum 7 and Cloudberry roles), refused to a role that holds only
//   pg_monitor (PgMonitorRole);
//   user tables counted through information_schema.tables outside gp_toolkit,
//   information_schema and pg_catalog: postgres 11 (the fixture's own relations
//   and shim views; also 11 in a database given loadFixture; 13 for the
//   Greenplum 7 and Cloudberry roles), gpdb_sales 3,
//   gpdb_empty 0, template1 0;
// - gp_segment_configuration: 10 rows (master mdw, standby smdw, contents 0-3
//   on sdw1/sdw2 with status "U" and "d" and modes s, n, r, x), 4 primaries;
// - pg_stat_replication: one streaming standby;
// - Greenplum 7 and Cloudberry: pg_stat_activity lists an autovacuum worker
//   (pid 4194305, no user) and a walsender besides the server's processes;
//   pg_locks holds the worker's lock and two segment rows of no coordinator
//   session; a client session's sess_id is its pid + 1000000;
// - system_now: mdw, sdw1, sdw2; database_now: 12, 5, 7; memory_info: sdw2
//   sorts last with 2048/6144 MB; diskspace_now: 4 file systems on 3 hosts;
// - show max_connections 250, superuser_reserved_connections 3.

// A login role of the Greenplum 7 shape that holds pg_monitor and nothing
// granted by name, for the test's duration (made per test, so the roles the
// users scraper lists stay those of cluster.sql).
class PgMonitorRole {
 public:
  static constexpr const char* name = "h8_pg_monitor";

  PgMonitorRole() {
    superExec(std::string("DROP ROLE IF EXISTS ") + name + "; CREATE ROLE " + name +
              " LOGIN; GRANT pg_monitor TO " + name + "; ALTER ROLE " + name +
              " SET search_path = gp7, public, pg_catalog; GRANT SELECT ON gp7.pg_stat_activity, "
              "gp7.pg_locks TO " +
              name);
  }
  ~PgMonitorRole() {
    superExec(std::string("REVOKE SELECT ON gp7.pg_stat_activity, gp7.pg_locks FROM ") + name +
              "; DROP ROLE " + name);
  }
  PgMonitorRole(const PgMonitorRole&) = delete;
  PgMonitorRole& operator=(const PgMonitorRole&) = delete;

  // Over the unix socket, where the server trusts it.
  std::string conninfo() const {
    return "host='" + cluster().socketDir + "' port=" + std::to_string(cluster().port) +
           " user=" + name + " dbname=postgres";
  }
};

}  // namespace tessellon::testing
