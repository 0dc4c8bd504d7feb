#pragma once

// The encoders behind encode(), and what they share: a writer that appends
// through a pointer, and the text of a sample value.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/metrics/bytes.h"
#include "platform/metrics/family.h"
#include "platform/metrics/pieces.h"

namespace tessellon::metrics::detail {

class Writer;
void encodeText(const Family& family, Writer& out);
std::size_t textSize(const Family& family);
void encodeProtoDelimited(const Family& family, std::string& out);
void encodeProtoText(const Family& family, bool multiline, std::string& out);

// The most appendValue() writes.
inline constexpr std::size_t maxValueText = 24;

// Writes the value as appendValue() does; returns the end.
char* writeValue(double value, char* out);

inline char* put(char* p, std::string_view text) {
  copyBytes(p, text.data(), text.size());
  return p + text.size();
}

// Appends to a string, or to a list of pieces, through a pointer: room is
// asked for once per piece of known greatest size, and the string grows a
// stretch at a time (within what was reserved, without moving); with pieces,
// a new piece begins where the last has no room left. The room not written is
// cut at the end. Growing fills the new room with zeros, so stretches start
// small and double: a family of a few lines, of which an answer holds dozens,
// does not clear a whole 64 KiB again each time.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out), at_(out.size()) {}
  explicit Writer(Pieces& out) : pieces_(&out), out_(&out.roomFor(0)), at_(out_->size()) {}
  ~Writer() { finish(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Where the next bytes go; at least n may be written there.
  char* room(std::size_t n) {
    if (out_->size() - at_ < n) grow(n);
    return out_->data() + at_;
  }
  // The bytes up to p, which lies within the last room, are written.
  void wrote(const char* p) { at_ = static_cast<std::size_t>(p - out_->data()); }
  void finish() { out_->resize(at_); }

 private:
  static constexpr std::size_t kStretch = 64 * 1024;

  void grow(std::size_t n) {
    const std::size_t stretch = std::max(n, stretch_);
    stretch_ = std::min(stretch_ * 2, kStretch);
    if (pieces_ == nullptr) {
      out_->resize(at_ + stretch);
      return;
    }
    if (out_->capacity() - at_ < n) {
      finish();
      out_ = &pieces_->roomFor(n);
      at_ = out_->size();
    }
    out_->resize(std::min(out_->capacity(), at_ + stretch));
  }

  static constexpr std::size_t kFirstStretch = 1024;
  std::size_t stretch_ = kFirstStretch;
  Pieces* pieces_ = nullptr;
  std::string* out_;
  std::size_t at_;
};

}  // namespace tessellon::metrics::detail
