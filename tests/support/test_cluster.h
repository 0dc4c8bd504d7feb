#pragma once

// The throwaway PostgreSQL server that the test run starts (scripts/test-cluster),
// shaped by the fixtures in tests/fixtures/ to answer like a Greenplum master.
// Integration and end-to-end tests find it through $TESSELLON_TEST_CLUSTER.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellon::testing {

// Which Greenplum major version the connection plays: each has a role of its
// own whose search_path puts that version's shim schema first.
enum class Gp { V6, V5 };

struct ClusterInfo {
  std::string socketDir;           // unix socket directory
  std::string host = "127.0.0.1";  // loopback TCP address
  int port = 0;
  std::string superuser;  // trusted over the unix socket
};

// Parsed once from the file named by $TESSELLON_TEST_CLUSTER; aborts the test
// program with a clear message when the variable or file is missing.
const ClusterInfo& cluster();

// The fixture role of a version and its password (the v6 role's password holds
// a blank, a colon, an at-sign and a slash).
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

}  // namespace tessellon::testing
