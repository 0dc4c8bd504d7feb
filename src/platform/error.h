#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tessellon {

// Failures travel as values. An absent error (std::nullopt) means success; a
// present error may carry an empty message.
struct Error {
  std::string message;
};

// [[nodiscard]]: a dropped error is a failure nobody hears of. Discard one on
// purpose with a (void) cast and a comment that says why.
class [[nodiscard]] MaybeError : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  MaybeError() = default;
  MaybeError(std::optional<Error> other) : std::optional<Error>(std::move(other)) {}
};

// A value together with the error that may have spoiled it. On error the
// value is whatever the operation left behind (usually its zero value).
template <class T>
struct [[nodiscard]] Result {
  T value{};
  MaybeError error;

  bool ok() const { return !error.has_value(); }
};

}  // namespace tessellon
