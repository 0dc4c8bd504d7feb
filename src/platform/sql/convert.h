#pragma once

// Locale-free conversions of the server's text form of a value.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/sql/sql.h"

namespace tessellon::sql::detail {

// Integers, numerics and floats as the server writes them, "NaN", "Infinity"
// and "-Infinity" included. Refuses blanks, trailing text and values beyond
// the range of a double.
std::optional<double> parseFloat(std::string_view text);

// A decimal integer in the range of int64; "1.5" and "1e3" are refused.
std::optional<std::int64_t> parseInt64(std::string_view text);

// A date, timestamp or timestamptz in ISO style ("2024-10-10 17:32:08.123456+08",
// "+05:30" and "-07" offsets, a trailing " BC"). Without an offset the value
// counts as UTC. "infinity" and "-infinity" are refused: they have no point in
// time.
std::optional<Time> parseTime(std::string_view text);

}  // namespace tessellon::sql::detail
