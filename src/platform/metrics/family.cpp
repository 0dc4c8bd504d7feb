#include "platform/metrics/family.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/metrics/bytes.h"
#include "platform/metrics/prefetch.h"
#include "platform/metrics/sample_sort.h"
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

// The keys carry their first heads, read while each block is at hand; the
// ordering itself is sortKeys() (sample_sort.h).
void Family::sort() {
  if (order_.size() < 2) return;  // nothing to order; sortKeys reads a first key
  if (valuesHoldNul_) return sortLabelByLabel();
  using detail::SortKey;
  std::vector<SortKey> keys;
  keys.reserve(order_.size());
  constexpr std::size_t lead = 8;
  bool differ = false;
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
    k.head = detail::headAt(k, 0);
    differ = differ || detail::headsDiffer(k, keys.front());
  }
  detail::sortKeys(keys, differ);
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
