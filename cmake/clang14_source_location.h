// Forced into every file of a clang 14 build (fuzzing, ThreadSanitizer).
// libstdc++ 12 defines std::source_location only when the compiler offers
// __builtin_source_location, which clang gains in version 15; clang 14 has
// the older per-field builtins, enough for what the logger reads.
#pragma once

#ifdef __cplusplus
#include <source_location>

#ifndef __cpp_lib_source_location
#include <cstdint>

namespace std {
struct source_location {
  // constexpr, not consteval: clang 14 refuses a consteval call in a default
  // argument.
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    here.column_ = column;
    return here;
  }
  constexpr source_location() noexcept = default;
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
}  // namespace std
#endif
#endif
