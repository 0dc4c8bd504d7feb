#pragma once

// A point in time by which some work must be over, with the text of the error
// that says so once it has passed.

#include <chrono>
#include <optional>
#include <string>

namespace tessellon {

struct Deadline {
  std::chrono::steady_clock::time_point at;
  // The whole error message, e.g. "scrape deadline of 9.75s exceeded".
  std::string exceeded;

  bool passed() const { return std::chrono::steady_clock::now() >= at; }
};

// The earlier of two deadlines, either of which may be absent; the first on a tie.
inline const std::optional<Deadline>& earlier(const std::optional<Deadline>& a,
                                              const std::optional<Deadline>& b) {
  if (!a) return b;
  if (!b) return a;
  return b->at < a->at ? b : a;
}

}  // namespace tessellon
