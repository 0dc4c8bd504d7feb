#include "platform/http/body_drain.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

namespace tessellon::http {
namespace {

// A chunk-size or trailer line is judged by its start: no more is kept of it.
constexpr std::size_t keptLine = 256;

}  // namespace

std::size_t BodyDrain::take(std::string_view arrived) {
  if (state_ != State::Draining) return 0;
  switch (kind_) {
    case Kind::Sized: {
      const std::size_t taken =
          static_cast<std::size_t>(std::min<unsigned long long>(left_, arrived.size()));
      left_ -= taken;
      if (left_ == 0) state_ = State::Finished;
      return taken;
    }
    case Kind::ToTheEnd:
      return arrived.size();
    case Kind::Chunked:
      return takeChunked(arrived);
  }
  return 0;
}

void BodyDrain::streamEnded() {
  if (kind_ == Kind::ToTheEnd && state_ == State::Draining) state_ = State::Finished;
}

// Follows the chunks as the request framing does: a size line in hex, that
// many bytes and a bare CRLF, until a size of 0; then trailer lines up to a
// bare CRLF.
std::size_t BodyDrain::takeChunked(std::string_view arrived) {
  std::size_t taken = 0;
  while (taken < arrived.size() && state_ == State::Draining) {
    std::string_view rest = arrived.substr(taken);
    if (step_ == Step::Data) {
      const std::size_t data =
          static_cast<std::size_t>(std::min<unsigned long long>(left_, rest.size()));
      left_ -= data;
      taken += data;
      if (left_ == 0) step_ = Step::DataEnd;
      continue;
    }
    std::size_t newline = rest.find('\n');
    std::string_view part =
        rest.substr(0, newline == std::string_view::npos ? rest.size() : newline + 1);
    line_.append(part.substr(0, keptLine - std::min(keptLine, line_.size())));
    taken += part.size();
    if (newline != std::string_view::npos) endOfLine();
  }
  return taken;
}

void BodyDrain::endOfLine() {
  std::string line = std::exchange(line_, {});
  switch (step_) {
    case Step::SizeLine: {
      unsigned long size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == std::numeric_limits<unsigned long>::max()) {
        state_ = State::Broken;
      } else if (size == 0) {
        step_ = Step::Trailers;
      } else {
        left_ = size;
        step_ = Step::Data;
      }
      return;
    }
    case Step::DataEnd:
      if (line == "\r\n") {
        step_ = Step::SizeLine;
      } else {
        state_ = State::Broken;
      }
      return;
    case Step::Trailers:
      if (line == "\r\n") state_ = State::Finished;
      return;
    case Step::Data:
      return;
  }
}

}  // namespace tessellon::http
