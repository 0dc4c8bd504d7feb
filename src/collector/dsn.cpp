/*
 * Produces the connection string from environment variables, looking each one up through the
 * Environment it is given, so a caller can supply its own values. dataSourceName prefers a
 * ready-made URL and otherwise lets SplitDSN assemble one from its parts.
 */
#include "collector/dsn.h"

#include <cstdlib>

namespace tessellon::collector {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so a byte from 0x80 up gives a table index of 8 to 15 below and not a negative one.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first: '@' is 0x40 and becomes "%40".
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // Building a std::string from the null of an unset variable would be undefined.
  return value ? value : "";
}

// frozen: see docs/compatibility.md (variable names)
std::string SplitDSN(const Environment& env) {
  return "postgresql://" + percentEncode(env("SQL_EXPORTER_USER")) + ":" +
         percentEncode(env("SQL_EXPORTER_PASS")) + "@" + env("SQL_EXPORTER_HOST") + ":" +
         env("SQL_EXPORTER_PORT") + "/" + env("SQL_EXPORTER_DB_NAME") + "?sslmode=disable";
}

std::string dataSourceName(const Environment& env) {
  std::string url = env("GPDB_DATA_SOURCE_URL");
  return url.empty() ? SplitDSN(env) : url;
}

ConnectionSource environmentSource() {
  return [] { return dataSourceName(); };
}

}  // namespace tessellon::collector
