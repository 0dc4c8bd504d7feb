#pragma once

// What a fuzz target asserts: a broken property prints what was expected and
// aborts, which libFuzzer reports as a crash and keeps the input of.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessellon::fuzz {

// Bytes shown with C escapes, so the report of a failure can be read.
inline std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n  %s\n", what, printable(detail).c_str());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

}  // namespace tessellon::fuzz
