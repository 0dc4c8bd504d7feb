#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessellon::collector {

// Gives the value of one environment variable; unset reads as empty.
using Environment = std::function<std::string(const char* name)>;

// The process environment, read at every call.
std::string processEnvironment(const char* name);

// The connection URL built from SQL_EXPORTER_USER, SQL_EXPORTER_PASS,
// SQL_EXPORTER_HOST, SQL_EXPORTER_PORT and SQL_EXPORTER_DB_NAME, user and
// password percent-encoded.
std::string SplitDSN(const Environment& env = processEnvironment);

// The connection string of this moment: GPDB_DATA_SOURCE_URL when set and
// not empty, otherwise SplitDSN(). Read anew at every call.
std::string dataSourceName(const Environment& env = processEnvironment);

// Where the connection string comes from; asked anew at every connection
// attempt, so a change between cycles takes effect at the next one.
using ConnectionSource = std::function<std::string()>;

// dataSourceName() over the process environment: the exporter's source.
ConnectionSource environmentSource();

// Every byte but A-Z, a-z, 0-9 and "-_.~" written as %XX (upper-case hex).
std::string percentEncode(std::string_view text);

}  // namespace tessellon::collector
