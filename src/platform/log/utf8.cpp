/*
 * Converts between UTF-8 bytes and code points, one at a time. decodeRune takes the width from the
 * lead byte, folds in six bits per continuation byte and checks the range last; appendUtf8 splits
 * a code point the opposite way. Failures have width 1, so a caller advancing by width always
 * makes progress.
 */
#include "platform/log/utf8.h"

#include <string>

namespace tessellon::log::detail {

Rune decodeRune(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  const Rune bad{0xFFFD, 1, false};
  std::size_t width;
  char32_t rune;
  char32_t minimum;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return bad;
  }
  if (text.size() - at < width) return bad;
  for (std::size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return bad;
    // E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below the three-byte minimum of 0x800, and is refused.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return bad;
  return {rune, width, true};
}

void appendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace tessellon::log::detail
