/*
 * Recognises the server product from its version() text. A name counts only when three
 * dot-separated numbers follow it directly, so a bare mention does not match.
 */
#include "collector/generation.h"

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
    // The second and third parts need a dot first: "7.1.0-beta" passes with its tail ignored,
    // "7.1" fails for want of a second dot, "7..1" on an empty run.
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const std::size_t digitsFrom = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    if (at == digitsFrom) return false;
  }
  return true;
}

// Whether the text holds the name followed by a three-part version.
bool namesRelease(std::string_view versionText, std::string_view name) {
  // Goes on past a mention without a version, as a later one may have it.
  for (std::size_t at = versionText.find(name); at != std::string_view::npos;
       at = versionText.find(name, at + 1)) {
    if (startsWithThreePartVersion(versionText.substr(at + name.size()))) return true;
  }
  return false;
}

}  // namespace

bool isCloudberry(std::string_view versionText) {
  return namesRelease(versionText, "Cloudberry Database ") ||
         namesRelease(versionText, "Apache Cloudberry ");
}

bool isGreenplum(std::string_view versionText) {
  return namesRelease(versionText, "Greenplum Database ");
}

}  // namespace tessellon::collector
