#pragma once

// Gives memory back to the system after a flood of connections. The memory a
// connection held goes back to malloc when it closes, but malloc keeps it for
// the process; trimming costs a walk of the heap, so it is done only after a
// large peak: each time the live connections have halved since the last
// trim, and once more when they are down to a few. Never per request.

#include <cstddef>
#include <functional>
#include <mutex>

namespace tessellon::http {

class PeakTrim {
 public:
  // A peak below this is not a flood: what it left is not worth a walk.
  static constexpr std::size_t smallestFlood = 256;
  // Down to this many live connections the flood is over.
  static constexpr std::size_t quiet = smallestFlood / 8;

  // `trim` gives free memory back (malloc_trim unless a test says otherwise).
  explicit PeakTrim(std::function<void()> trim = {});

  // Safe from any thread.
  void opened();
  void closed();

 private:
  std::function<void()> trim_;
  std::mutex mu_;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;  // the most live since the last trim
  bool flood_ = false;    // a peak of a flood since the last time it was quiet
};

}  // namespace tessellon::http
