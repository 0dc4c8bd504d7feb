#include "platform/metrics/family.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tessellon::metrics {
namespace {

constexpr std::size_t firstChunk = 256;
constexpr std::size_t largestChunk = 64 * 1024;

std::uint32_t readEnd(const char* block, std::size_t k) {
  std::uint32_t end;
  std::memcpy(&end, block + k * sizeof end, sizeof end);
  return end;
}

// Lays out label values as their ends followed by their bytes, into scratch.
void layOut(std::span<const std::string_view> values, std::string& scratch) {
  std::size_t n = values.size();
  std::size_t bytes = 0;
  for (std::string_view v : values) bytes += v.size();
  scratch.resize(n * sizeof(std::uint32_t) + bytes);
  char* ends = scratch.data();
  char* text = ends + n * sizeof(std::uint32_t);
  std::uint32_t end = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::memcpy(text + end, values[k].data(), values[k].size());
    end += static_cast<std::uint32_t>(values[k].size());
    std::memcpy(ends + k * sizeof end, &end, sizeof end);
  }
}

std::uint32_t hashBlock(std::string_view block, Family::ShapeId shape) {
  std::size_t h = std::hash<std::string_view>{}(block);
  h ^= (static_cast<std::size_t>(shape) + 0x9e3779b97f4a7c15ULL) * 0xff51afd7ed558ccdULL;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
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
    : name_(std::move(name)), help_(std::move(help)), type_(type) {}
Family::Family(Family&&) noexcept = default;
Family& Family::operator=(Family&&) noexcept = default;
Family::~Family() = default;

Family::ShapeId Family::shape(std::span<const std::string_view> sortedNames) {
  return internShape(shapes_, sortedNames);
}

Family::ShapeId Family::shape(std::span<const std::string> sortedNames) {
  return internShape(shapes_, sortedNames);
}

std::size_t Family::blockSize(const Record& r) const {
  std::size_t n = shapes_[r.shape].size();
  return n == 0 ? 0 : n * sizeof(std::uint32_t) + readEnd(r.block, n - 1);
}

std::string_view Family::labelValue(std::size_t i, std::size_t k) const {
  const Record& r = record(i);
  std::size_t n = shapes_[r.shape].size();
  std::uint32_t begin = k == 0 ? 0 : readEnd(r.block, k - 1);
  return {r.block + n * sizeof(std::uint32_t) + begin, readEnd(r.block, k) - begin};
}

// Blocks go into chunks that never move, so records can point into them.
// Chunks grow from small (most families hold a handful of samples) to a
// fixed size; a block larger than that gets a chunk of its own.
char* Family::allocate(std::size_t bytes) {
  constexpr std::size_t align = alignof(std::uint32_t);
  std::size_t at = (chunkUsed_ + align - 1) / align * align;
  if (chunks_.empty() || at + bytes > chunkSize_) {
    std::size_t size = chunks_.empty() ? firstChunk : std::min(chunkSize_ * 2, largestChunk);
    if (bytes > size) {
      std::unique_ptr<char[]> own(new char[bytes]);
      char* block = own.get();
      if (chunks_.empty()) {
        chunks_.push_back(std::move(own));
        chunkSize_ = chunkUsed_ = bytes;
      } else {
        chunks_.insert(chunks_.end() - 1, std::move(own));  // the last stays the one filled
      }
      return block;
    }
    chunks_.push_back(std::unique_ptr<char[]>(new char[size]));
    chunkSize_ = size;
    at = 0;
  }
  chunkUsed_ = at + bytes;
  return chunks_.back().get() + at;
}

bool Family::add(ShapeId shape, std::span<const std::string_view> values, double value) {
  if (shape >= shapes_.size() || values.size() != shapes_[shape].size()) return false;
  thread_local std::string scratch;
  layOut(values, scratch);
  std::uint32_t hash = hashBlock(scratch, shape);

  if ((records_.size() + 1) * 2 > table_.size()) growTable();
  std::size_t mask = table_.size() - 1;
  std::size_t slot = hash & mask;
  for (; table_[slot] != 0; slot = (slot + 1) & mask) {
    const Record& other = records_[table_[slot] - 1];
    if (other.hash == hash && other.shape == shape && blockSize(other) == scratch.size() &&
        (scratch.empty() || std::memcmp(other.block, scratch.data(), scratch.size()) == 0)) {
      return false;
    }
  }
  const char* block = nullptr;
  if (!scratch.empty()) {
    char* at = allocate(scratch.size());
    std::memcpy(at, scratch.data(), scratch.size());
    block = at;
  }
  auto index = static_cast<std::uint32_t>(records_.size());
  records_.push_back(Record{block, value, hash, shape});
  order_.push_back(index);
  table_[slot] = index + 1;
  return true;
}

bool Family::addFrom(const Family& other, std::size_t i) {
  std::size_t n = other.labelCount(i);
  std::vector<std::string_view> names(n), values(n);
  for (std::size_t k = 0; k < n; ++k) {
    names[k] = other.labelName(i, k);
    values[k] = other.labelValue(i, k);
  }
  return add(shape(std::span<const std::string_view>(names)), values, other.value(i));
}

void Family::growTable() {
  std::size_t size = std::max<std::size_t>(16, table_.size() * 2);
  table_.assign(size, 0);
  std::size_t mask = size - 1;
  for (std::uint32_t index = 0; index < records_.size(); ++index) {
    std::size_t slot = records_[index].hash & mask;
    while (table_[slot] != 0) slot = (slot + 1) & mask;
    table_[slot] = index + 1;
  }
}

void Family::sort() {
  auto less = [this](std::uint32_t a, std::uint32_t b) {
    const Record& ra = records_[a];
    const Record& rb = records_[b];
    std::size_t na = shapes_[ra.shape].size();
    std::size_t nb = shapes_[rb.shape].size();
    if (na != nb) return na < nb;
    const char* ta = ra.block + na * sizeof(std::uint32_t);
    const char* tb = rb.block + nb * sizeof(std::uint32_t);
    std::uint32_t ba = 0, bb = 0;
    for (std::size_t k = 0; k < na; ++k) {
      std::uint32_t ea = readEnd(ra.block, k), eb = readEnd(rb.block, k);
      int c = std::string_view(ta + ba, ea - ba).compare(std::string_view(tb + bb, eb - bb));
      if (c != 0) return c < 0;
      ba = ea;
      bb = eb;
    }
    return false;
  };
  std::stable_sort(order_.begin(), order_.end(), less);
}

}  // namespace tessellon::metrics
