#include "platform/metrics/sample_sort.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "platform/metrics/bytes.h"
#include "platform/metrics/prefetch.h"

namespace tessellon::metrics::detail {
namespace {

constexpr std::size_t headSize = sizeof(std::uint64_t);

// Eight bytes at p, of which the first m count; whole when the text has
// eight left (aLeft), since a word built byte by byte on the stack stalls the
// load that reads it back.
std::uint64_t wordAt(const char* p, std::size_t left, std::size_t m) {
  if (left < sizeof(std::uint64_t)) return loadWord(p, m);
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// How many of the first n bytes of a and b are equal, eight at a time; a and
// b have aLeft and bLeft bytes, at least n.
std::size_t commonPrefix(const char* a, std::size_t aLeft, const char* b, std::size_t bLeft,
                         std::size_t n) {
  constexpr bool little = std::endian::native == std::endian::little;
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t m = std::min<std::size_t>(8, n - i);
    std::uint64_t diff = wordAt(a + i, aLeft - i, m) ^ wordAt(b + i, bLeft - i, m);
    if (m < 8) {
      const std::uint64_t first = (std::uint64_t{1} << (8 * m)) - 1;  // of the m bytes
      diff &= little ? first : ~(~std::uint64_t{0} >> (8 * m));
    }
    if (diff != 0) {
      // The first differing byte: the lowest on a little-endian machine.
      const auto byte = static_cast<std::size_t>(little ? std::countr_zero(diff) / 8
                                                        : std::countl_zero(diff) / 8);
      return i + byte;
    }
  }
  return n;
}

// Below this many keys a comparison sort is quicker than the radix passes.
constexpr std::size_t radixThreshold = 256;

// Orders keys by (labels, head), least significant byte first, one counting
// pass per byte; the bytes in which all keys agree are skipped. Equal keys
// end in no particular order, which the caller settles.
void radixSort(std::span<SortKey> keys, std::vector<SortKey>& scratch) {
  constexpr std::size_t digits = sizeof(std::uint64_t) + sizeof(std::uint32_t);
  auto digit = [](const SortKey& k, std::size_t d) -> std::size_t {
    return d < sizeof(std::uint64_t) ? (k.head >> (8 * d)) & 0xFF
                                     : (k.labels >> (8 * (d - sizeof(std::uint64_t)))) & 0xFF;
  };
  std::vector<std::array<std::uint32_t, 256>> counts(digits);
  for (const SortKey& k : keys) {
    for (std::size_t d = 0; d < sizeof(std::uint64_t); ++d) ++counts[d][(k.head >> (8 * d)) & 0xFF];
    for (std::size_t d = 0; d < sizeof(std::uint32_t); ++d) {
      ++counts[sizeof(std::uint64_t) + d][(k.labels >> (8 * d)) & 0xFF];
    }
  }
  scratch.resize(keys.size());
  SortKey* from = keys.data();
  SortKey* to = scratch.data();
  for (std::size_t d = 0; d < digits; ++d) {
    std::array<std::uint32_t, 256>& count = counts[d];
    if (count[digit(from[0], d)] == keys.size()) continue;  // all agree
    std::uint32_t at = 0;
    for (std::uint32_t& c : count) at += std::exchange(c, at);
    for (std::size_t i = 0; i < keys.size(); ++i) to[count[digit(from[i], d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys.data()) std::copy(from, from + keys.size(), keys.data());
}

}  // namespace

// A range is sorted by the next eight bytes after the prefix its keys share,
// read as a number, and each run of equal numbers is taken on from there:
// large ranges by radix passes, small ones by integer comparisons, all over
// one array, no memcmp. Keys that run out inside the eight bytes are wholly
// equal (each value ends in a NUL and holds none), and keep the order of
// their indices.
void sortKeys(std::vector<SortKey>& keys, bool differ) {
  struct Range {
    std::size_t begin, end, offset;
  };
  constexpr std::size_t lead = 8;
  std::vector<SortKey> scratch;

  // Reads the heads of a range at an offset; tells whether any key differs
  // from the first in its label count or head.
  auto readHeads = [&keys](std::size_t begin, std::size_t end, std::size_t offset) {
    bool any = false;
    for (std::size_t i = begin; i < end; ++i) {
      // The texts lie all over the storage: fetch a few keys ahead.
      if (i + lead < end) prefetch(keys[i + lead].text + offset);
      keys[i].head = headAt(keys[i], offset);
      any = any || headsDiffer(keys[i], keys[begin]);
    }
    return any;
  };

  std::vector<Range> todo{{0, keys.size(), 0}};
  while (!todo.empty()) {
    auto [begin, end, offset] = todo.back();
    todo.pop_back();
    // The whole family's heads at the start are read already.
    const bool whole = offset == 0 && begin == 0 && end == keys.size();
    if (!(whole ? differ : readHeads(begin, end, offset))) {
      // All agree on these eight bytes. A key that ends inside them is equal
      // to every other; otherwise what all share beyond them is skipped, and
      // the heads are read after it.
      const SortKey& first = keys[begin];
      if (first.length <= offset + headSize) {
        std::sort(keys.begin() + begin, keys.begin() + end,
                  [](const SortKey& a, const SortKey& b) { return a.index < b.index; });
        continue;
      }
      offset += headSize;
      std::size_t common = first.length - offset;
      for (std::size_t i = begin + 1; i < end && common > 0; ++i) {
        if (i + lead < end) prefetch(keys[i + lead].text + offset);
        const SortKey& k = keys[i];
        const std::size_t left = k.length - std::min<std::size_t>(offset, k.length);
        common = commonPrefix(first.text + offset, first.length - offset, k.text + offset, left,
                              std::min(common, left));
      }
      offset += common;
      readHeads(begin, end, offset);
    }
    auto byHead = [](const SortKey& a, const SortKey& b) {
      return a.labels != b.labels ? a.labels < b.labels : a.head < b.head;
    };
    if (end - begin < radixThreshold) {
      std::sort(keys.begin() + begin, keys.begin() + end, byHead);
    } else {
      radixSort(std::span<SortKey>(keys.data() + begin, end - begin), scratch);
    }
    for (std::size_t run = begin; run < end;) {
      std::size_t runEnd = run + 1;
      while (runEnd < end && !byHead(keys[run], keys[runEnd])) ++runEnd;
      if (runEnd - run > 1) {
        if (keys[run].length <= offset + headSize) {
          std::sort(keys.begin() + run, keys.begin() + runEnd,
                    [](const SortKey& a, const SortKey& b) { return a.index < b.index; });
        } else {
          todo.push_back(Range{run, runEnd, offset + headSize});
        }
      }
      run = runEnd;
    }
  }
}

}  // namespace tessellon::metrics::detail
