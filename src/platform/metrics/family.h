#pragma once

// A gathered metric family, stored compactly: the label names of each label
// set once per family (sorted by name), the label values of a sample in one
// contiguous block, no per-sample containers. Samples are deduplicated by a
// hash of their label set as they are added and read back in the order given
// by sort() (the ordering itself is in sample_sort.h).

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/prefetch.h"

namespace tessellon::metrics {

namespace detail {
// The k-th of the uint32 ends at the start of a sample's label block.
inline std::uint32_t readEnd(const char* block, std::size_t k) {
  std::uint32_t end;
  std::memcpy(&end, block + k * sizeof end, sizeof end);
  return end;
}

// Where label blocks live: chunks that never move, so records can point into
// them. The families of one gathering share one store, and a block equal to
// the one kept just before is not stored again: the samples of one row in
// several families (a segment's status, role and mode) share one block.
class LabelStore {
 public:
  // Room for a block of this many bytes, to be written and then kept or not.
  char* room(std::size_t bytes);
  // Keeps the block just written into room(), whose text hashes to `hash`:
  // returns where it lives, which is the previous block when that one holds
  // the same bytes.
  const char* keep(std::size_t bytes, std::uint64_t hash);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
  const char* last_ = nullptr;
  std::size_t lastBytes_ = 0;
  std::uint64_t lastHash_ = 0;
};
}  // namespace detail

// The label values of one sample laid out as a family stores them, with what
// one pass over them found. Made once for the samples of one row that go to
// several families of the same store, and offered to each in turn: the first
// that keeps it stores it, the others point at the same bytes. Nothing else
// may take room in the store while a block is being offered.
class LabelBlock {
 public:
  // The values must stay readable while the block is offered.
  LabelBlock(detail::LabelStore& store, std::span<const std::string_view> values);
  LabelBlock(const LabelBlock&) = delete;
  LabelBlock& operator=(const LabelBlock&) = delete;

  // Whether every value is valid UTF-8; looked at once, only when a value
  // holds a byte outside ASCII.
  bool validUtf8();

 private:
  friend class Family;
  const char* keep();

  detail::LabelStore* store_;
  std::span<const std::string_view> values_;
  char* data_ = nullptr;        // in the store's room until kept
  const char* kept_ = nullptr;  // where the store keeps it
  std::size_t bytes_ = 0;
  std::uint64_t textHash_ = 0;
  bool holdsNul_ = false;  // a value holds a NUL byte
  bool ascii_ = true;
  bool escapes_ = false;
  signed char utf8_ = -1;  // unknown until asked
};

class Family {
 public:
  // Index of a set of label names within one family.
  using ShapeId = std::uint32_t;

  Family(std::string name, std::string help, ValueType type);
  // A family whose label blocks go into a store it shares with others.
  Family(std::string name, std::string help, ValueType type,
         std::shared_ptr<detail::LabelStore> store);
  Family(Family&&) noexcept;
  Family& operator=(Family&&) noexcept;
  ~Family();

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  ValueType type() const { return type_; }

  // The id of a set of label names, which must be sorted, valid and unique;
  // the same set always gets the same id.
  ShapeId shape(std::span<const std::string_view> sortedNames);
  ShapeId shape(std::span<const std::string> sortedNames);
  std::span<const std::string> shapeNames(ShapeId id) const { return shapes_[id]; }
  std::size_t shapeCount() const { return shapes_.size(); }

  // Adds a sample whose label values are given in the order of its shape's
  // names. Returns false, adding nothing, when a sample with the same label
  // names and values is there already.
  bool add(ShapeId shape, std::span<const std::string_view> values, double value);

  // The same for a block, laid out in this family's store (a block of
  // another store is laid out again in this one); when asked,
  // refusing label values that are not all valid UTF-8, which are checked in
  // the pass that hashes them.
  enum class Outcome { Added, Repeated, NotUtf8 };
  Outcome add(ShapeId shape, LabelBlock& block, double value, bool checkUtf8);
  // Adds the block without looking for a repeat or checking UTF-8: for a
  // caller who knows that no sample of these label names and values is there
  // and that the values passed, because it has seen another family holding
  // the very same samples take it.
  void addNew(ShapeId shape, LabelBlock& block, double value);

  // Adds sample i of another family under the same rules.
  bool addFrom(const Family& other, std::size_t i);

  // Makes room for this many samples, which the family is likely to get
  // (those of the previous gathering): no growing on the way there.
  void expect(std::size_t samples);

  // Gives back what only adding needs, the table that finds repeated
  // samples, once a family is only read; a later add() builds it again.
  void doneAdding();

  // Puts the samples into the order of the response: fewer labels first, then
  // by label values compared one by one, byte-wise, in the order of the label
  // names; equal keys keep the order they were added in.
  void sort();

  // Takes the order of `sorted`, a sorted family that was given the very same
  // label blocks in the same order (the several values of each row of one
  // query, each in a family of its own), which is the order sort() would
  // find. False, changing nothing, when the samples are not the same.
  bool sortLike(const Family& sorted);

  // The bytes of all label values of the samples, and how many samples have
  // each set of label names: what the encoders size their output by.
  std::size_t labelValueBytes() const { return labelValueBytes_; }
  std::size_t shapeSamples(ShapeId id) const { return shapeSamples_[id]; }

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

  // One sample, read without further lookups. Label k is labelName(k) =
  // labelValue(k), labels sorted by name.
  class SampleView {
   public:
    double value() const { return value_; }
    ShapeId shape() const { return shape_; }
    // Whether a label value holds a backslash, double quote or line feed.
    bool escapes() const { return escapes_; }
    std::size_t labelCount() const { return names_->size(); }
    std::string_view labelName(std::size_t k) const { return (*names_)[k]; }
    // The bytes of all its label values together.
    std::size_t labelValueBytes() const {
      std::size_t n = names_->size();
      return n == 0 ? 0 : detail::readEnd(block_, n - 1) - n;
    }
    std::string_view labelValue(std::size_t k) const {
      std::uint32_t begin = k == 0 ? 0 : detail::readEnd(block_, k - 1);
      // Each value is stored with a NUL after it (see Family::add).
      return {block_ + names_->size() * sizeof(std::uint32_t) + begin,
              detail::readEnd(block_, k) - begin - 1};
    }

   private:
    friend class Family;
    SampleView(const char* block, ShapeId shape, const std::vector<std::string>* names,
               double value, bool escapes = true)
        : block_(block), names_(names), value_(value), shape_(shape), escapes_(escapes) {}
    const char* block_;
    const std::vector<std::string>* names_;
    double value_;
    ShapeId shape_;
    bool escapes_;
  };

  // Sample i in the current order.
  SampleView sample(std::size_t i) const {
    const Record& r = records_[order_[i]];
    return SampleView(r.block, r.shape, &shapes_[r.shape], r.value, r.escapes);
  }
  // Readers going through a large family in sorted order jump around its
  // storage; calling this before reading sample i fetches what the next few
  // samples need, so their cache misses overlap instead of stalling one by one:
  // the record of a sample further ahead, and the block of a nearer one, whose
  // record an earlier call has fetched.
  void prefetchAhead(std::size_t i) const {
    constexpr std::size_t lead = 8;
    if (i + 2 * lead < order_.size()) detail::prefetch(&records_[order_[i + 2 * lead]]);
    if (i + lead < order_.size()) detail::prefetch(records_[order_[i + lead]].block);
  }

 private:
  struct Record {
    const char* block;  // label value ends (n x uint32), then the values, each NUL-ended
    double value;
    ShapeId shape : 31;
    bool escapes : 1;    // a label value holds a byte the text format escapes
    std::uint32_t hash;  // of the label set, as the dedupe table holds it
  };

  void append(ShapeId shape, LabelBlock& block, double value, std::uint32_t hash);
  std::size_t blockSize(const Record& r) const;
  // Puts the records added without a look into the table, growing it first
  // as needed.
  void tableAll();
  void growTable(std::size_t size);
  void sortLabelByLabel();

  std::string name_;
  std::string help_;
  ValueType type_;
  std::vector<std::vector<std::string>> shapes_;
  std::vector<std::size_t> shapeSamples_;
  std::vector<Record> records_;
  std::vector<std::uint32_t> order_;  // record indices in reading order
  std::size_t expected_ = 0;          // samples the family is likely to get
  // Open addressing: a record's hash in the high half, its index + 1 in the
  // low half; 0 is free.
  std::vector<std::uint64_t> table_;
  std::size_t tabled_ = 0;  // the records in table_ are the first tabled_
  static std::uint64_t tableEntry(std::uint32_t hash, std::uint32_t index) {
    return static_cast<std::uint64_t>(hash) << 32 | (index + 1);
  }
  std::shared_ptr<detail::LabelStore> store_;
  std::size_t labelValueBytes_ = 0;
  bool valuesHoldNul_ = false;  // then values cannot be compared as one text
};

}  // namespace tessellon::metrics
