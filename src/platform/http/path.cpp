/*
 * Each function builds a new string in one pass over its input. cleanPath() splits at slashes and
 * keeps a stack of segments, while the escapers copy accepted bytes and replace the rest. The path
 * and query escapers share the percent encoder but differ in what they accept.
 */
#include "platform/http/path.h"

#include <string_view>
#include <vector>

namespace tessellon::http {
namespace {

void appendPercent(unsigned char byte, std::string& out) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  // One hex digit per half byte: 0xC3 gives 12 and 3, so "%C3".
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' is not in the set, so a literal percent in a decoded path becomes "%25".
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // For "/a/./b//../c/" the stack goes a, then a b, back to a, then a c, giving "/a/c/". At the
    // root ".." has nothing to pop.
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }

  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  // Also covers an empty input, for which path.back() below would be undefined.
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out += ch;
    } else {
      appendPercent(c, out);
    }
  }
  return out;
}

std::string escapeQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char ch : query) {
    auto c = static_cast<unsigned char>(ch);
    // '%' passes, so escapes already in a raw query are not doubled: "a%20b" stays as it is.
    if (c > 0x20 && c < 0x7F) {
      out += ch;
    } else {
      appendPercent(c, out);
    }
  }
  return out;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      // Output is not scanned again, so the '&' of an added entity stays single.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace tessellon::http
