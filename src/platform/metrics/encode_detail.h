#pragma once

// The encoders behind encode(), and what they share: a writer that appends
// through a pointer, and the text of a sample value.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/metrics/bytes.h"
#include "platform/metrics/family.h"

namespace tessellon::metrics::detail {

void encodeText(const Family& family, std::string& out);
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

// Appends to a string through a pointer: room is asked for once per piece of
// known greatest size, and the string grows a stretch at a time (within what
// was reserved, without moving). The room not written is cut at the end.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), at_(out.size()) {}
  ~Writer() { finish(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Where the next bytes go; at least n may be written there.
  char* room(std::size_t n) {
    if (out_.size() - at_ < n) out_.resize(at_ + std::max(n, kStretch));
    return out_.data() + at_;
  }
  // The bytes up to p, which lies within the last room, are written.
  void wrote(const char* p) { at_ = static_cast<std::size_t>(p - out_.data()); }
  std::size_t size() const { return at_; }
  void finish() { out_.resize(at_); }

 private:
  static constexpr std::size_t kStretch = 64 * 1024;
  std::string& out_;
  std::size_t at_;
};

}  // namespace tessellon::metrics::detail
