#pragma once

// The one place that maps a recognised server to the catalogue it has, which
// decides the SQL each scraper sends.

#include <optional>
#include <string_view>

namespace tessellon::collector {

enum class Generation {
  Greenplum5,  // PostgreSQL 8.3 kernel: procpid, current_query, waiting
  Greenplum6,  // PostgreSQL 9.4 kernel: pid, query, state, waiting
  // Greenplum 7 and later and every Cloudberry (PostgreSQL 12 and later
  // kernels): lock waits are wait events, and the activity view lists the
  // server's own processes beside the client sessions.
  Postgres12,
};

// Cloudberry forked from Greenplum 7 and keeps its catalogue, so whatever its
// own major (1, 2, ...) it is served as Greenplum 7; it never picks the SQL
// of Greenplum 5.
inline constexpr int cloudberryServedAs = 7;

// The generation of a Greenplum major version as the collector reads it.
constexpr Generation generationOf(int ver) {
  if (ver < 6) return Generation::Greenplum5;
  if (ver == 6) return Generation::Greenplum6;
  return Generation::Postgres12;
}

// What the server is, as a scraper chooses its SQL by it: the major version
// the collector read and the generation of that version.
struct Server {
  // Implicit, so a scrape can be called with the major version alone.
  constexpr Server(int major) : major(major), generation(generationOf(major)) {}

  int major;
  Generation generation;
};

// A step's SQL text for each generation. Greenplum 6's text serves the later
// generations too unless they have one of their own.
struct SqlByGeneration {
  std::string_view greenplum5;
  std::string_view greenplum6;
  std::optional<std::string_view> postgres12 = std::nullopt;
};

// The SQL text of the server's generation.
constexpr std::string_view sqlFor(Server server, const SqlByGeneration& sql) {
  switch (server.generation) {
    case Generation::Greenplum5:
      return sql.greenplum5;
    case Generation::Greenplum6:
      return sql.greenplum6;
    case Generation::Postgres12:
      break;
  }
  return sql.postgres12.value_or(sql.greenplum6);
}

// Whether a version() text names a Cloudberry release: "Cloudberry Database
// X.Y.Z" (1.x) or "Apache Cloudberry X.Y.Z" (2.x and later).
bool isCloudberry(std::string_view versionText);

// Whether a version() text names a Greenplum release, "Greenplum Database
// X.Y.Z", as the major version query looks for it.
bool isGreenplum(std::string_view versionText);

// What the exporter serves, as a server not among them is told.
inline constexpr const char* servedProducts =
    "Tessellon serves Greenplum 5, 6 and 7 (\"Greenplum Database X.Y.Z\") and Cloudberry "
    "(\"Cloudberry Database X.Y.Z\", \"Apache Cloudberry X.Y.Z\")";

// Reads the product's version: any text whose "Greenplum Database X.Y.Z" the
// major version query does not find.
inline constexpr const char* serverVersionQuery = "select version();";

}  // namespace tessellon::collector
