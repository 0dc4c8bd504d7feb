/*
 * Collects output in a list of strings, so growing it never copies the pieces already written.
 */
#include "platform/metrics/pieces.h"

#include <algorithm>
#include <utility>

namespace tessellon::metrics {

// The string returned can take n more bytes without reallocating.
std::string& Pieces::roomFor(std::size_t n) {
  if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < n) {
    // A piece handed over leaves the list, so size(), take() and joined() no longer see it.
    if (handOver_ && !pieces_.empty()) {
      std::string full = std::move(pieces_.back());
      pieces_.pop_back();
      if (!full.empty()) handOver_(std::move(full));
    }
    pieces_.emplace_back().reserve(std::max(n, pieceSize));
  }
  return pieces_.back();
}

void Pieces::append(std::string&& bytes) {
  if (bytes.empty()) return;
  // Bytes that fit the spare room are copied; otherwise the string is moved in as its own piece.
  if (!pieces_.empty() && pieces_.back().capacity() - pieces_.back().size() >= bytes.size()) {
    pieces_.back() += bytes;
    return;
  }
  pieces_.push_back(std::move(bytes));
}

std::size_t Pieces::size() const {
  std::size_t total = 0;
  for (const std::string& piece : pieces_) total += piece.size();
  return total;
}

std::vector<std::string> Pieces::take() {
  std::vector<std::string> out = std::move(pieces_);
  pieces_.clear();
  // roomFor may have opened a piece that nobody wrote to.
  std::erase_if(out, [](const std::string& piece) { return piece.empty(); });
  return out;
}

std::string Pieces::joined() const {
  std::string out;
  out.reserve(size());
  for (const std::string& piece : pieces_) out += piece;
  return out;
}

}  // namespace tessellon::metrics
