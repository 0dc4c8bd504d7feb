#pragma once

// Polls a condition until it holds, for what a test cannot be told of
// directly (a server closing its end, a thread ending); false when it still
// does not hold after the patience.

#include <chrono>
#include <thread>

namespace tessellon::testing {

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds patience = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tessellon::testing
