#pragma once

// A body written as a list of pieces of bounded size rather than one block:
// a large answer then needs no single allocation of its whole size, and the
// memory given back while it is written (each family once encoded) is taken
// again by the pieces that follow, instead of staying a hole below one large
// block.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellon::metrics {

class Pieces {
 public:
  Pieces() = default;
  // Hands each piece, once full, to handOver as soon as the next one begins,
  // instead of keeping it.
  explicit Pieces(std::function<void(std::string&&)> handOver) : handOver_(std::move(handOver)) {}

  // Below glibc's threshold for mapping a block of its own, so a piece is
  // carved out of the heap, where freed memory is reused.
  static constexpr std::size_t pieceSize = 64 * 1024;

  // The piece to write next: the last one, or a new one reserved for
  // max(n, pieceSize) bytes when the last has no room for n more.
  std::string& roomFor(std::size_t n);
  // Appends bytes: into the last piece when they fit its room, else as a
  // piece of their own (a large block is kept as it is, without a copy).
  void append(std::string&& bytes);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const std::vector<std::string>& list() const { return pieces_; }
  // The pieces, none of them empty; this is left empty.
  std::vector<std::string> take();
  // All the bytes in one text.
  std::string joined() const;

 private:
  std::vector<std::string> pieces_;
  std::function<void(std::string&&)> handOver_;
};

}  // namespace tessellon::metrics
