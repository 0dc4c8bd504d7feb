#pragma once

// The order of a family's samples (Family::sort): by label count, then by
// label text compared byte-wise, eight bytes at a time, with radix passes
// over large ranges and integer comparisons over small ones.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessellon::metrics::detail {

// One sample to sort: its label text (the values, each followed by a NUL and
// holding none), its label count and where it came from. `head` holds the
// next eight bytes of the text being compared, read as a number.
struct SortKey {
  const char* text;
  std::uint64_t head;
  std::uint32_t length;
  std::uint32_t labels;
  std::uint32_t index;
};

// The eight bytes of a key's text at an offset, the first most significant,
// zeros after its end.
inline std::uint64_t headAt(const SortKey& k, std::size_t offset) {
  constexpr std::size_t headSize = sizeof(std::uint64_t);
  if (offset + headSize <= k.length) {
    std::uint64_t word;
    std::memcpy(&word, k.text + offset, headSize);
    return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
  }
  std::uint64_t head = 0;
  for (std::size_t at = offset; at < offset + headSize; ++at) {
    head = head << 8 | (at < k.length ? static_cast<unsigned char>(k.text[at]) : 0);
  }
  return head;
}

// Whether a key differs from the first of its range in label count or head.
inline bool headsDiffer(const SortKey& k, const SortKey& first) {
  return k.head != first.head || k.labels != first.labels;
}

// Orders at least two keys whose heads are read at offset 0 (`differ`: any
// of them differs from the first there) by label count, then text; keys
// with equal text keep the order of their indices.
void sortKeys(std::vector<SortKey>& keys, bool differ);

}  // namespace tessellon::metrics::detail
