#pragma once

// Decoding of one UTF-8 sequence, strict: overlong forms, surrogates and
// code points above U+10FFFF are invalid, and an invalid sequence counts as a
// single bad byte so callers can escape or replace byte by byte.

#include <cstddef>
#include <string_view>

namespace tessellon::log::detail {

struct Rune {
  char32_t value;  // the code point; meaningless when !valid
  std::size_t width;
  bool valid;
};

// Decodes the sequence starting at text[at]; at < text.size().
Rune decodeRune(std::string_view text, std::size_t at);

void appendUtf8(std::string& out, char32_t rune);

}  // namespace tessellon::log::detail
