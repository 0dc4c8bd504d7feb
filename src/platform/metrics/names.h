#pragma once

// Validity of the names a family is made of.

#include <string_view>

namespace tessellon::metrics {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool isValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]* and not starting with "__", which is reserved.
bool isValidLabelName(std::string_view name);

}  // namespace tessellon::metrics
