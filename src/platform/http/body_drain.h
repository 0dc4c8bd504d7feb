#pragma once

// Drops a request body too large to hold, as it arrives, so that no worker
// waits on a client still sending one. No answer depends on a body: the
// request goes to a worker once its body has ended, with an empty one.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessellon::http {

class BodyDrain {
 public:
  enum class Kind {
    Sized,     // Content-Length bytes
    Chunked,   // chunks up to the one of size 0 and the trailers
    ToTheEnd,  // everything up to the end of the stream
  };
  enum class State {
    Draining,  // more of the body is to come
    Finished,  // the body has ended; what follows is the next request
    Broken,    // the chunked framing is one the library refuses
  };

  BodyDrain(Kind kind, unsigned long long length) : kind_(kind), left_(length) {}

  // `arrived` starts with the body bytes not yet taken; returns how many of
  // them belong to the body and can be dropped.
  std::size_t take(std::string_view arrived);
  // The client ended its stream: a body running to the end is whole.
  void streamEnded();
  State state() const { return state_; }
  Kind kind() const { return kind_; }
  // What the library reads in place of the body, its framing headers being
  // left as they are (a sized one is rewritten to length 0 beforehand).
  std::string_view emptyBody() const { return kind_ == Kind::Chunked ? "0\r\n\r\n" : ""; }

 private:
  enum class Step { SizeLine, Data, DataEnd, Trailers };

  std::size_t takeChunked(std::string_view arrived);
  void endOfLine();

  Kind kind_;
  State state_ = State::Draining;
  unsigned long long left_;  // body bytes (or chunk data) still to come
  Step step_ = Step::SizeLine;
  std::string line_;  // the line being read, its start only when it is long
};

}  // namespace tessellon::http
