#include "platform/metrics/family.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#include <limits>
#include "platform/metrics/bytes.h"
#include "platform/metrics/utf8.h"

namespace tessellon::metrics {
namespace {

constexpr std::size_t firstChunk = 256;
constexpr std::size_t largestChunk = 64 * 1024;

// The bytes of the block of these label values.
std::size_t blockBytes(std::span<const std::string_view> values) {
  std::size_t bytes = values.size() * (sizeof(std::uint32_t) + 1);
  for (std::string_view v : values) bytes += v.size();
  return bytes;
}

// Lays out label values as their ends followed by their bytes, each value
// followed by a NUL, at `block`, which has room for blockBytes(values). With
// the NULs, the values of two samples with as many labels compare one by one
// exactly as their texts compare whole, unless a value holds a NUL itself.
void layOut(std::span<const std::string_view> values, char* block) {
  std::size_t n = values.size();
  char* ends = block;
  char* text = ends + n * sizeof(std::uint32_t);
  std::uint32_t end = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Copies nothing of an empty value, which may have no storage at all.
    detail::copyBytes(text + end, values[k].data(), values[k].size());
    end += static_cast<std::uint32_t>(values[k].size());
    text[end++] = '\0';
    std::memcpy(ends + k * sizeof end, &end, sizeof end);
  }
}

// What one pass over the text of a block finds, eight bytes at a time.
struct Scan {
  std::uint64_t hash;
  std::size_t nuls;
  bool ascii;
  bool escapes;  // a byte the text format escapes in label values
};

Scan scan(const char* text, std::size_t size) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
  using detail::ones;
  std::uint64_t h = size * k, any = 0, special = 0;
  std::size_t nuls = 0;
  // No test branches on a word: what the words hold is gathered in masks and
  // looked at once at the end.
  auto take = [&](std::uint64_t word) {
    any |= word;
    special |= detail::zeroMask(word ^ (ones * '\\')) | detail::zeroMask(word ^ (ones * '\n')) |
               detail::zeroMask(word ^ (ones * '"'));
    nuls += detail::zeroBytes(word);
    h = (h ^ word) * k;
    h ^= h >> 29;
  };
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    take(word);
  }
  if (i < size) {
    take(detail::loadWord(text + i, size - i));
    nuls -= 8 - (size - i);  // not the padding
  }
  return {h, nuls, (any & detail::highs) == 0, special != 0};
}

std::uint32_t recordHash(std::uint64_t textHash, Family::ShapeId shape) {
  std::uint64_t h = textHash ^ (static_cast<std::uint64_t>(shape) + 1) * 0xff51afd7ed558ccdULL;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return static_cast<std::uint32_t>(h >> 32);
}

// Eight bytes at p, of which the first m count; whole when the text has
// eight left (aLeft), since a word built byte by byte on the stack stalls the
// load that reads it back.
std::uint64_t wordAt(const char* p, std::size_t left, std::size_t m) {
  if (left < sizeof(std::uint64_t)) return detail::loadWord(p, m);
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

// A sort key of Family::sort(): ordered by label count, then by head, the
// next eight bytes of the text as a number.
struct SortKey {
  const char* text;
  std::uint64_t head;
  std::uint32_t length;
  std::uint32_t labels;
  std::uint32_t index;
};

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

template <class Names>
Family::ShapeId internShape(std::vector<std::vector<std::string>>& shapes, const Names& names) {
  for (std::size_t id = 0; id < shapes.size(); ++id) {
    if (std::equal(shapes[id].begin(), shapes[id].end(), names.begin(), names.end())) {
      return static_cast<Family::ShapeId>(id);
    }
  }
  shapes.emplace_back(names.begin(), names.end());
  return static_cast<Family::ShapeId>(shapes.size() - 1);
}

}  // namespace

Family::Family(std::string name, std::string help, ValueType type)
    : Family(std::move(name), std::move(help), type, std::make_shared<detail::LabelStore>()) {}
Family::Family(std::string name, std::string help, ValueType type,
               std::shared_ptr<detail::LabelStore> store)
    : name_(std::move(name)), help_(std::move(help)), type_(type), store_(std::move(store)) {}
Family::Family(Family&&) noexcept = default;
Family& Family::operator=(Family&&) noexcept = default;
Family::~Family() = default;

Family::ShapeId Family::shape(std::span<const std::string_view> sortedNames) {
  ShapeId id = internShape(shapes_, sortedNames);
  shapeSamples_.resize(shapes_.size());
  return id;
}

Family::ShapeId Family::shape(std::span<const std::string> sortedNames) {
  ShapeId id = internShape(shapes_, sortedNames);
  shapeSamples_.resize(shapes_.size());
  return id;
}

std::size_t Family::blockSize(const Record& r) const {
  std::size_t n = shapes_[r.shape].size();
  return n == 0 ? 0 : n * sizeof(std::uint32_t) + detail::readEnd(r.block, n - 1);
}

// Chunks grow from small (most gatherings hold a handful of samples) to a
// fixed size; a block larger than that gets a chunk of its own size.
char* detail::LabelStore::room(std::size_t bytes) {
  constexpr std::size_t align = alignof(std::uint32_t);
  std::size_t at = (used_ + align - 1) / align * align;
  if (chunks_.empty() || at + bytes > size_) {
    std::size_t next = chunks_.empty() ? firstChunk : std::min(size_ * 2, largestChunk);
    size_ = std::max(next, bytes);
    chunks_.push_back(std::unique_ptr<char[]>(new char[size_]));
    used_ = at = 0;
  }
  used_ = at;
  return chunks_.back().get() + at;
}

const char* detail::LabelStore::keep(std::size_t bytes, std::uint64_t hash) {
  const char* block = chunks_.back().get() + used_;
  if (hash == lastHash_ && bytes == lastBytes_ && std::memcmp(block, last_, bytes) == 0) {
    return last_;
  }
  used_ += bytes;
  last_ = block;
  lastBytes_ = bytes;
  lastHash_ = hash;
  return block;
}

LabelBlock::LabelBlock(detail::LabelStore& store, std::span<const std::string_view> values)
    : store_(&store), values_(values) {
  if (values.empty()) return;
  bytes_ = blockBytes(values);
  data_ = store.room(bytes_);
  layOut(values, data_);
  const std::size_t ends = values.size() * sizeof(std::uint32_t);
  const Scan found = scan(data_ + ends, bytes_ - ends);
  textHash_ = found.hash;
  holdsNul_ = found.nuls != values.size();
  ascii_ = found.ascii;
  escapes_ = found.escapes;
}

bool LabelBlock::validUtf8() {
  if (utf8_ < 0) {
    utf8_ = ascii_ || std::all_of(values_.begin(), values_.end(),
                                  [](std::string_view v) { return isValidUtf8(v); });
  }
  return utf8_ == 1;
}

const char* LabelBlock::keep() {
  if (kept_ == nullptr && bytes_ != 0) kept_ = store_->keep(bytes_, textHash_);
  return kept_;
}

bool Family::add(ShapeId shape, std::span<const std::string_view> values, double value) {
  LabelBlock block(*store_, values);
  return add(shape, block, value, false) == Outcome::Added;
}

Family::Outcome Family::add(ShapeId shape, LabelBlock& block, double value, bool checkUtf8) {
  if (shape >= shapes_.size() || block.values_.size() != shapes_[shape].size()) {
    return Outcome::Repeated;
  }
  // A record must point into this family's own store, which lives as long.
  if (block.store_ != store_.get()) {
    LabelBlock own(*store_, block.values_);
    return add(shape, own, value, checkUtf8);
  }
  if (checkUtf8 && !block.validUtf8()) return Outcome::NotUtf8;
  const std::uint32_t hash = recordHash(block.textHash_, shape);

  tableAll();
  const std::size_t mask = table_.size() - 1;
  std::size_t slot = hash & mask;
  for (; table_[slot] != 0; slot = (slot + 1) & mask) {
    // The hash beside the index: only an equal hash needs the record.
    if (static_cast<std::uint32_t>(table_[slot] >> 32) != hash) continue;
    const Record& other = records_[static_cast<std::uint32_t>(table_[slot]) - 1];
    if (other.shape == shape && blockSize(other) == block.bytes_ &&
        (block.bytes_ == 0 || std::memcmp(other.block, block.data_, block.bytes_) == 0)) {
      return Outcome::Repeated;
    }
  }
  table_[slot] = tableEntry(hash, static_cast<std::uint32_t>(records_.size()));
  append(shape, block, value, hash);
  tabled_ = records_.size();
  return Outcome::Added;
}

void Family::addNew(ShapeId shape, LabelBlock& block, double value) {
  if (shape >= shapes_.size() || block.values_.size() != shapes_[shape].size()) return;
  if (block.store_ != store_.get()) {
    LabelBlock own(*store_, block.values_);
    return append(shape, own, value, recordHash(own.textHash_, shape));
  }
  append(shape, block, value, recordHash(block.textHash_, shape));
}

void Family::append(ShapeId shape, LabelBlock& block, double value, std::uint32_t hash) {
  const std::size_t count = block.values_.size();
  valuesHoldNul_ = valuesHoldNul_ || block.holdsNul_;
  labelValueBytes_ += block.bytes_ == 0 ? 0 : block.bytes_ - count * (sizeof(std::uint32_t) + 1);
  ++shapeSamples_[shape];
  auto index = static_cast<std::uint32_t>(records_.size());
  records_.push_back(Record{block.keep(), value, shape, block.escapes_, hash});
  order_.push_back(index);
}

bool Family::addFrom(const Family& other, std::size_t i) {
  const SampleView s = other.sample(i);
  const std::size_t n = s.labelCount();
  std::vector<std::string_view> names(n), values(n);
  for (std::size_t k = 0; k < n; ++k) {
    names[k] = s.labelName(k);
    values[k] = s.labelValue(k);
  }
  return add(shape(std::span<const std::string_view>(names)), values, s.value());
}

// The table is sized when it is first needed: a family that takes its
// samples from a sibling's verdicts never builds one.
void Family::expect(std::size_t samples) {
  expected_ = samples;
  records_.reserve(samples);
  order_.reserve(samples);
}

// A later add() puts every record into a new table, by the hashes they keep.
void Family::doneAdding() {
  std::vector<std::uint64_t>().swap(table_);
  tabled_ = 0;
}

// The table is kept at most half full, so a probe ends soon at a free slot.
void Family::tableAll() {
  std::size_t size = std::max<std::size_t>(16, table_.size());
  const std::size_t held = table_.empty() ? std::max(records_.size(), expected_) : records_.size();
  while ((held + 1) * 2 > size) size *= 2;
  if (size != table_.size()) growTable(size);
  const std::size_t mask = size - 1;
  for (; tabled_ < records_.size(); ++tabled_) {
    const std::uint32_t hash = records_[tabled_].hash;
    std::size_t slot = hash & mask;
    while (table_[slot] != 0) slot = (slot + 1) & mask;
    table_[slot] = tableEntry(hash, static_cast<std::uint32_t>(tabled_));
  }
}

void Family::growTable(std::size_t size) {
  const std::vector<std::uint64_t> old = std::move(table_);
  table_.assign(size, 0);
  std::size_t mask = size - 1;
  for (std::uint64_t entry : old) {
    if (entry == 0) continue;
    std::size_t slot = (entry >> 32) & mask;
    while (table_[slot] != 0) slot = (slot + 1) & mask;
    table_[slot] = entry;
  }
}

// Samples are ordered by label count, then by their label text, compared
// eight bytes at a time: a range is sorted by the next eight bytes after the
// prefix its keys share, read as a number, and each run of equal numbers is
// taken on from there: large ranges by radix passes, small ones by
// integer comparisons, all over one array, no memcmp. Keys
// that run out inside the eight bytes are wholly equal (each value ends in a
// NUL and holds none), and keep the order they were added in.
void Family::sort() {
  if (order_.size() < 2) return;  // nothing to order; the loop below reads a first key
  if (valuesHoldNul_) return sortLabelByLabel();
  struct Range {
    std::size_t begin, end, offset;
  };
  constexpr std::size_t headSize = sizeof(std::uint64_t);

  // The eight bytes of a key's text at an offset, the first most
  // significant, zeros after its end.
  auto headAt = [](const SortKey& k, std::size_t offset) {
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
  };
  auto differs = [](const SortKey& k, const SortKey& first) {
    return k.head != first.head || k.labels != first.labels;
  };

  // The keys with their first heads, read while the block is at hand.
  std::vector<SortKey> keys, scratch;
  keys.reserve(order_.size());
  constexpr std::size_t lead = 8;
  bool firstDiffer = false;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    // The record and then the block of keys ahead are fetched while this one is read.
    if (i + 2 * lead < order_.size()) detail::prefetch(&records_[order_[i + 2 * lead]]);
    if (i + lead < order_.size()) detail::prefetch(records_[order_[i + lead]].block);
    const std::uint32_t index = order_[i];
    const Record& r = records_[index];
    auto n = static_cast<std::uint32_t>(shapes_[r.shape].size());
    std::uint32_t length = n == 0 ? 0 : detail::readEnd(r.block, n - 1);
    SortKey& k =
        keys.emplace_back(SortKey{r.block + n * sizeof(std::uint32_t), 0, length, n, index});
    k.head = headAt(k, 0);
    firstDiffer = firstDiffer || differs(k, keys.front());
  }

  // Reads the heads of a range at an offset; tells whether any key differs
  // from the first in its label count or head.
  auto readHeads = [&keys, &headAt, &differs](std::size_t begin, std::size_t end,
                                              std::size_t offset) {
    bool differ = false;
    for (std::size_t i = begin; i < end; ++i) {
      // The texts lie all over the storage: fetch a few keys ahead.
      if (i + lead < end) detail::prefetch(keys[i + lead].text + offset);
      keys[i].head = headAt(keys[i], offset);
      differ = differ || differs(keys[i], keys[begin]);
    }
    return differ;
  };

  std::vector<Range> todo{{0, keys.size(), 0}};
  while (!todo.empty()) {
    auto [begin, end, offset] = todo.back();
    todo.pop_back();
    // The whole family's heads at the start are read already.
    const bool whole = offset == 0 && begin == 0 && end == keys.size();
    if (!(whole ? firstDiffer : readHeads(begin, end, offset))) {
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
        if (i + lead < end) detail::prefetch(keys[i + lead].text + offset);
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
  for (std::size_t i = 0; i < keys.size(); ++i) order_[i] = keys[i].index;
}

bool Family::sortLike(const Family& sorted) {
  if (sorted.records_.size() != records_.size() || sorted.shapes_ != shapes_) return false;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].block != sorted.records_[i].block ||
        records_[i].shape != sorted.records_[i].shape) {
      return false;
    }
  }
  order_ = sorted.order_;
  return true;
}

void Family::sortLabelByLabel() {
  std::stable_sort(order_.begin(), order_.end(), [this](std::uint32_t a, std::uint32_t b) {
    const Record& ra = records_[a];
    const Record& rb = records_[b];
    SampleView sa(ra.block, ra.shape, &shapes_[ra.shape], 0);
    SampleView sb(rb.block, rb.shape, &shapes_[rb.shape], 0);
    if (sa.labelCount() != sb.labelCount()) return sa.labelCount() < sb.labelCount();
    for (std::size_t k = 0; k < sa.labelCount(); ++k) {
      int c = sa.labelValue(k).compare(sb.labelValue(k));
      if (c != 0) return c < 0;
    }
    return false;
  });
}

}  // namespace tessellon::metrics
