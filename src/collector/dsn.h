#pragma once

#include <string>
#include <string_view>

namespace tessellon::collector {

// The connection URL built from SQL_EXPORTER_USER, SQL_EXPORTER_PASS,
// SQL_EXPORTER_HOST, SQL_EXPORTER_PORT and SQL_EXPORTER_DB_NAME (unset reads
// as empty), user and password percent-encoded.
std::string SplitDSN();

// The connection string of this moment: GPDB_DATA_SOURCE_URL when set and
// not empty, otherwise SplitDSN(). Read anew at every call.
std::string dataSourceName();

// Every byte but A-Z, a-z, 0-9 and "-_.~" written as %XX (upper-case hex).
std::string percentEncode(std::string_view text);

}  // namespace tessellon::collector
