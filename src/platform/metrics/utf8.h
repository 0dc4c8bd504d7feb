#pragma once

// UTF-8 of label values: the check a sample must pass, and the repair that
// makes a text from the database pass it. Both read sequences the same way:
// overlong forms, surrogates and code points above U+10FFFF are invalid.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessellon::metrics {

namespace detail {
bool isValidUtf8From(const unsigned char* p, const unsigned char* end);
}

// Inline for the common case of short ASCII texts, such as label values:
// eight bytes at a time, then byte by byte.
inline bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (p < end && *p < 0x80) ++p;
  return p == end || detail::isValidUtf8From(p, end);
}

// Replaces each invalid sequence with U+FFFD. An invalid sequence spans its
// longest start that could still have become valid (at least one byte), so
// each gets one replacement, as Unicode recommends.
std::string repairUtf8(std::string_view text);

}  // namespace tessellon::metrics
