#pragma once

// Validity of the names and texts a family is made of.

#include <string_view>

namespace tessellon::metrics {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool isValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]* and not starting with "__", which is reserved.
bool isValidLabelName(std::string_view name);

namespace detail {
bool isValidUtf8From(const unsigned char* p, const unsigned char* end);
}

// Inline for the common case of short ASCII texts, such as label values.
inline bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end && *p < 0x80) ++p;
  return p == end || detail::isValidUtf8From(p, end);
}

}  // namespace tessellon::metrics
