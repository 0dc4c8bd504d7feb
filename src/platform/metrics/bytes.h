#pragma once

// Byte helpers of the family store and the encoders: copies of short texts
// without a call, and tests of eight bytes at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessellon::metrics::detail {

// memcpy for the short texts of label values and names: fixed-size moves
// the compiler turns into plain loads and stores, overlapping where the
// length is not a power of two; longer texts go to memcpy.
inline void copyBytes(char* to, const char* from, std::size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(to, from, n);
      return;
    }
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// The eight bytes at p; fewer at the end of a text, padded with zero bytes.
inline std::uint64_t loadWord(const char* p, std::size_t n) {
  std::uint64_t word = 0;
  if (n >= 8) {
    std::memcpy(&word, p, 8);
  } else {
    copyBytes(reinterpret_cast<char*>(&word), p, n);
  }
  return word;
}

inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Not zero exactly when one of the eight bytes of word is zero.
inline std::uint64_t zeroMask(std::uint64_t word) {
  return (word - ones) & ~word & highs;
}

// Whether any of the eight bytes of word equals c.
inline bool holdsByte(std::uint64_t word, unsigned char c) {
  return zeroMask(word ^ (ones * c)) != 0;
}

// Whether a text holding such a word needs escapes in the text format.
inline bool needsEscape(std::uint64_t word) {
  return holdsByte(word, '\\') || holdsByte(word, '\n') || holdsByte(word, '"');
}

// How many of the eight bytes of word are zero, exactly; summed by a
// multiply, which is cheaper than popcount without the instruction enabled.
inline std::size_t zeroBytes(std::uint64_t word) {
  constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
  std::uint64_t zeros = ~(((word & lows) + lows) | word | lows) >> 7;
  return static_cast<std::size_t>((zeros * ones) >> 56);
}

}  // namespace tessellon::metrics::detail
