#include "platform/metrics/utf8.h"

#include <cstdint>
#include <cstring>

namespace tessellon::metrics {
namespace {

// The sequence starting at p: how many bytes it spans and whether it is
// valid. An invalid one spans the bytes that could still have begun a valid
// sequence, at least one.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence sequenceAt(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  if (lead < 0x80) return {1, true};
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  const auto left = static_cast<std::size_t>(end - p);
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= left) return {i, false};
    const unsigned char min = i == 1 ? low : 0x80, max = i == 1 ? high : 0xBF;
    if (p[i] < min || p[i] > max) return {i, false};
  }
  return {length, true};
}

}  // namespace

bool detail::isValidUtf8From(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    // Eight ASCII bytes at a time: no byte with its high bit set.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const Sequence seq = sequenceAt(p, end);
    if (!seq.valid) return false;
    p += seq.length;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  for (const unsigned char* p = begin; p < end;) {
    const Sequence seq = sequenceAt(p, end);
    if (seq.valid) {
      out.append(reinterpret_cast<const char*>(p), seq.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    p += seq.length;
  }
  return out;
}

}  // namespace tessellon::metrics
