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

using MaybeError = std::optional<Error>;

// A value together with the error that may have spoiled it. On error the
// value is whatever the operation left behind (usually its zero value).
template <class T>
struct Result {
  T value{};
  MaybeError error;

  bool ok() const { return !error.has_value(); }
};

}  // namespace tessellon
