/*
 * Reads small pieces of HTTP/1.1 text by character checks alone, keeping no state between calls.
 * Results that are views point into the caller's text, so that text must outlive them. The skip
 * and take helpers shorten a view passed by reference, and chunkSize chains them from left to
 * right over one line.
 */
#include "platform/http/field_syntax.h"

#include <algorithm>
#include <limits>

namespace tessellon::http {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

void skipBlanks(std::string_view& text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
}

// Takes the longest run of token characters off the front. An empty result means there was none,
// and `text` is then unchanged.
std::string_view takeToken(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && isTokenChar(static_cast<unsigned char>(text[length]))) ++length;
  std::string_view token = text.substr(0, length);
  text.remove_prefix(length);
  return token;
}

// A quoted string at the front of `text`, taken off it; false when there is
// none or it does not end.
bool takeQuotedString(std::string_view& text) {
  if (text.empty() || text.front() != '"') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // Steps over the escaped byte here, so that \" does not end the string. A backslash as the
      // last byte leaves the string unfinished.
      if (++i == text.size()) return false;
      const auto quoted = static_cast<unsigned char>(text[i]);
      if (quoted != '\t' && (quoted < 0x20 || quoted == 0x7f)) return false;
      continue;
    }
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return false;
}

}  // namespace

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds ASCII capitals onto small letters: 'A' (0x41) becomes 'a' (0x61), while
  // '@' (0x40) becomes 0x60, just below the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return isTokenChar(c); });
}

bool isValueText(std::string_view text) {
  return std::ranges::all_of(text,
                             [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

std::string_view trimBlanks(std::string_view text) {
  skipBlanks(text);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowered(std::string_view text) {
  std::string low(text);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return low;
}

std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> elements;
  for (;;) {
    const std::size_t comma = value.find(',');
    // Without a comma the count is npos, which takes all that is left, so the last element is
    // stored before the loop returns.
    std::string_view element = trimBlanks(value.substr(0, comma));
    if (!element.empty()) elements.push_back(element);
    if (comma == std::string_view::npos) return elements;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::pair<std::string_view, std::string_view>> fieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimBlanks(line.substr(colon + 1));
  // A blank before the colon, or at the start of a folded line, lands in the name and fails
  // isToken. An empty value passes, but a CR left at the line's end is refused.
  if (!isToken(name) || !isValueText(value)) return std::nullopt;
  return std::pair{name, value};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<unsigned long long> decimalLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr unsigned long long largest = std::numeric_limits<unsigned long long>::max();
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so nothing wraps: 1844674407370955161 followed by 5 gives exactly
    // the 64-bit maximum, followed by 6 it saturates. Once there the value stays, yet later
    // characters must still be digits.
    value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
  }
  return value;
}

std::optional<unsigned long long> chunkSize(std::string_view line) {
  std::size_t digits = 0;
  unsigned long long size = 0;
  while (digits < line.size() && hexValue(line[digits]) >= 0) {
    // Fifteen hex digits fill at most 60 bits, so `size` cannot overflow. A sixteenth is refused
    // even when the leading ones are zeros.
    if (digits == 15) return std::nullopt;
    size = size * 16 + static_cast<unsigned>(hexValue(line[digits]));
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string_view rest = line.substr(digits);
  while (!rest.empty()) {
    skipBlanks(rest);
    if (rest.empty() || rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    skipBlanks(rest);
    if (takeToken(rest).empty()) return std::nullopt;
    // Looks for "=" on a copy, since the blanks may belong to the next extension: in "5;a ;b"
    // `rest` stays at " ;b" for the next round. Blanks that end the line are refused there.
    std::string_view afterName = rest;
    skipBlanks(afterName);
    if (afterName.empty() || afterName.front() != '=') continue;
    afterName.remove_prefix(1);
    skipBlanks(afterName);
    rest = afterName;
    if (!rest.empty() && rest.front() == '"') {
      if (!takeQuotedString(rest)) return std::nullopt;
    } else if (takeToken(rest).empty()) {
      return std::nullopt;
    }
  }
  return size;
}

}  // namespace tessellon::http
