/*
 * Tells tests how to reach a running database cluster and runs SQL on it. The details come from a
 * KEY=VALUE file named by an environment variable; the file and the logins parsed from its URLs
 * are read once and cached. The other functions recombine those values into connection strings,
 * URLs and environment variables. A faulty setup aborts the whole program, while a failed
 * connection or statement only fails the current test.
 */
#include "support/test_cluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace tessellon::testing {
namespace {

// Used where the cluster's description itself is unusable. It does not return, so callers need no
// error path and the cached values are complete once they exist.
[[noreturn]] void giveUp(const std::string& why) {
  std::fprintf(stderr, "test cluster: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

// KEY=VALUE lines of the file that scripts/test-cluster writes.
std::map<std::string, std::string> readEnvFile() {
  const char* path = std::getenv("TESSELLON_TEST_CLUSTER");
  if (path == nullptr || *path == '\0') {
    giveUp(
        "TESSELLON_TEST_CLUSTER is not set; run the test through ctest, or start a "
        "cluster with scripts/test-cluster start DIR and point the variable at "
        "DIR/cluster.env");
  }
  std::ifstream in(path);
  if (!in) giveUp(std::string("cannot read ") + path);
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first equals sign only, so a value may contain more of them, as a URL with
    // parameters does. Lines without one are skipped, and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* key : {"SOCKET_DIR", "HOST", "PORT", "SUPERUSER", "FIXTURE_DIR", "V6_URL",
                          "V5_URL", "V7_URL", "CB2_URL"}) {
    // operator[] adds an empty entry for a missing key, so missing and empty are refused alike.
    // After this loop at() cannot throw for the listed keys.
    if (values[key].empty()) giveUp(std::string(path) + " has no " + key);
  }
  return values;
}

const std::map<std::string, std::string>& envFile() {
  static const auto values = readEnvFile();
  return values;
}

// A value inside a key=value connection string: single-quoted, with
// backslash and quote escaped, so blanks and quotes survive.
std::string connValue(std::string_view value) {
  // For example, a'b\c becomes 'a\'b\\c'.
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Needed for URLs, where an @, : or / inside a password would otherwise be read as a separator:
// p@ss becomes p%40ss, from the high and low four bits of 0x40.
std::string percentEncoded(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// User and password of a fixture role, read from the URL the cluster wrote,
// so the fixture's SQL stays the one place that names the password.
struct Login {
  std::string user;
  std::string password;
};

// libpq does the parsing, so percent escapes in the URL are decoded and the login holds plain
// text; url() has to encode it again.
Login loginOf(const std::string& key) {
  const std::string& url = envFile().at(key);
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &err);
  if (options == nullptr) {
    const std::string why = err != nullptr ? err : "out of memory";
    // The message was allocated by libpq and is copied into why before it is freed here.
    PQfreemem(err);
    giveUp(key + " is not a connection URL: " + why);
  }
  Login login;
  for (auto* o = options; o->keyword != nullptr; ++o) {
    // The array lists every option libpq knows, and those without a value have a null val, which
    // must not be assigned to a string.
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "user") login.user = o->val;
    if (std::string_view(o->keyword) == "password") login.password = o->val;
  }
  PQconninfoFree(options);
  if (login.user.empty() || login.password.empty()) giveUp(key + " has no user or password");
  return login;
}

// The first call parses all four URLs, whichever version is asked for, so one bad entry stops the
// program even if its role is not used.
const Login& login(Gp gp) {
  static const Login v6 = loginOf("V6_URL");
  static const Login v5 = loginOf("V5_URL");
  static const Login v7 = loginOf("V7_URL");
  static const Login cb2 = loginOf("CB2_URL");
  switch (gp) {
    case Gp::V6:
      return v6;
    case Gp::V5:
      return v5;
    case Gp::V7:
      return v7;
    case Gp::Cb2:
      // Leaves the switch for the return below it, which gives the function a value on every path.
      break;
  }
  return cb2;
}

// These let unique_ptr free libpq's objects on each return path of execAs().
struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultCloser {
  void operator()(PGresult* res) const { PQclear(res); }
};

}  // namespace

const ClusterInfo& cluster() {
  static const ClusterInfo info = [] {
    const auto& values = envFile();
    ClusterInfo c;
    c.socketDir = values.at("SOCKET_DIR");
    c.host = values.at("HOST");
    // atoi gives 0 for text that does not start with a number, which the check below refuses
    // together with negative ports.
    c.port = std::atoi(values.at("PORT").c_str());
    c.superuser = values.at("SUPERUSER");
    if (c.port <= 0) giveUp("bad PORT " + values.at("PORT"));
    return c;
  }();
  return info;
}

std::string role(Gp gp) {
  return login(gp).user;
}

std::string password(Gp gp) {
  return login(gp).password;
}

// Connects through the host with a password. Each text value is quoted because a blank would
// otherwise end it.
std::string conninfo(Gp gp, std::string_view database) {
  const auto& c = cluster();
  return "host=" + connValue(c.host) + " port=" + std::to_string(c.port) +
         " user=" + connValue(role(gp)) + " password=" + connValue(password(gp)) +
         " dbname=" + connValue(database);
}

// The same login as conninfo() in URL form. The host is inserted as it stands, while user,
// password and database are encoded.
std::string url(Gp gp, std::string_view database) {
  const auto& c = cluster();
  return "postgresql://" + percentEncoded(role(gp)) + ":" + percentEncoded(password(gp)) + "@" +
         c.host + ":" + std::to_string(c.port) + "/" + percentEncoded(database);
}

// A host that starts with a slash is taken by libpq as a socket directory. No password is given,
// so the server has to admit the superuser there without one.
std::string superConninfo(std::string_view database) {
  const auto& c = cluster();
  return "host=" + connValue(c.socketDir) + " port=" + std::to_string(c.port) +
         " user=" + connValue(c.superuser) + " dbname=" + connValue(database);
}

std::vector<std::pair<std::string, std::string>> exporterEnv(Gp gp, std::string_view database) {
  const auto& c = cluster();
  return {
      {"SQL_EXPORTER_USER", role(gp)},
      {"SQL_EXPORTER_PASS", password(gp)},
      {"SQL_EXPORTER_HOST", c.host},
      {"SQL_EXPORTER_PORT", std::to_string(c.port)},
      {"SQL_EXPORTER_DB_NAME", std::string(database)},
  };
}

std::string superExec(std::string_view sql, std::string_view database) {
  return execAs(superConninfo(database), sql);
}

// Opens a connection for this one call, so session settings and temporary tables do not last until
// the next. Returns the first column of the first row; an empty text can also mean no rows, an SQL
// null or a failure already reported.
std::string execAs(std::string_view conninfo, std::string_view sql) {
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(std::string(conninfo).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "connection: " << PQerrorMessage(conn.get());
    return "";
  }
  // PQexec runs every statement of the text and hands back the last result.
  std::unique_ptr<PGresult, ResultCloser> res(PQexec(conn.get(), std::string(sql).c_str()));
  // PQresultStatus accepts the null that PQexec may return and reports it as a fatal error, so
  // that case takes the failure branch too.
  const auto status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res.get());
    return "";
  }
  if (PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0) return "";
  // The value belongs to the result, and is copied into the returned string before res is cleared.
  return PQgetvalue(res.get(), 0, 0);
}

// Sends the whole file as one text. PostgreSQL runs such a text as a single transaction unless it
// contains its own transaction commands, and stops at the first error, which execAs() reports.
void loadFixture(std::string_view database) {
  const std::string path = envFile().at("FIXTURE_DIR") + "/greenplum.sql";
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  superExec(text.str(), database);
}

}  // namespace tessellon::testing
