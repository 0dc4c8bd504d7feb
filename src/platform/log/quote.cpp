// Double-quoted text with backslash escapes: printable characters stay as
// they are, the usual control characters get their letter escapes, and
// everything else is written as \x, \u or \U so a value never spans lines
// and never carries raw bytes that are not UTF-8.

#include <cstdio>
#include <string>

#include "platform/log/log.h"
#include "platform/log/utf8.h"

namespace tessellon::log {
namespace {

// Unicode's control, format, separator (other than the ASCII blank),
// private-use and non-character code points; the rest counts as printable.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x0600) return true;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E ||
      r == 0x1680)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0x3000)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE, U+xxFFFF
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F))
    return false;
  if (r >= 0xF0000) return false;  // private-use planes
  return true;
}

// The letter of a control character's short escape (\n for line feed), or 0.
char escapeLetter(char32_t r) {
  switch (r) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    // Most of a message is printable ASCII that stays as it is: copied a run
    // at a time rather than decoded and appended byte by byte.
    std::size_t plain = at;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\') {
      ++plain;
    }
    if (plain != at) {
      out.append(text, at, plain - at);
      at = plain;
      continue;
    }
    const detail::Rune rune = detail::decodeRune(text, at);
    if (!rune.valid) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(text[at]));
      at += 1;
      continue;
    }
    const char32_t r = rune.value;
    at += rune.width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      detail::appendUtf8(out, r);
    } else if (const char letter = escapeLetter(r)) {
      out += '\\';
      out += letter;
    } else if (r < 0x20 || r == 0x7F) {
      appendHex(out, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      appendHex(out, "\\u%04x", static_cast<unsigned>(r));
    } else {
      appendHex(out, "\\U%08x", static_cast<unsigned>(r));
    }
  }
  out += '"';
}

}  // namespace tessellon::log
