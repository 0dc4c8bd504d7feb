#pragma once

// Small text helpers the fuzz targets share.

#include <algorithm>
#include <string>
#include <string_view>

namespace tessellon::fuzz {

// ASCII letters in lower case, every other byte as it is.
inline std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

}  // namespace tessellon::fuzz
