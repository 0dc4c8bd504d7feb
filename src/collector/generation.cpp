/*
 * Recognises a Cloudberry server from its version() text. A product name counts only when a
 * three-part version follows it directly, so a bare mention of the name does not match.
 */
#include "collector/generation.h"

#include <array>
#include <cstddef>

namespace tessellon::collector {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether text begins with three dot-separated runs of digits.
bool startsWithThreePartVersion(std::string_view text) {
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const std::size_t digitsFrom = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    // An empty run fails, so "1..2" is refused; text after the third run is not looked at, so
    // "1.6.0-rc1" passes.
    if (at == digitsFrom) return false;
  }
  return true;
}

}  // namespace

bool isCloudberry(std::string_view versionText) {
  static constexpr std::array<std::string_view, 2> names{"Cloudberry Database ",
                                                         "Apache Cloudberry "};
  for (const std::string_view name : names) {
    // Goes on past a mention without a version, since a later one may carry it.
    for (std::size_t at = versionText.find(name); at != std::string_view::npos;
         at = versionText.find(name, at + 1)) {
      if (startsWithThreePartVersion(versionText.substr(at + name.size()))) return true;
    }
  }
  return false;
}

}  // namespace tessellon::collector
