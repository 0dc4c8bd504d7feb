#pragma once

// Where the next HTTP request ends in the bytes a connection has sent so far,
// judged the way the HTTP library's request reader will read them. The event
// loop hands a connection to a worker only once the worker can answer it
// without waiting on the client, so a slow or stalled client holds no thread.

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/http/body_drain.h"

namespace tessellon::http {

enum class Framing {
  // More bytes are needed before the library could answer.
  Incomplete,
  // A worker can take it: the request is whole, or the library will refuse or
  // read it without needing more than is here (a bad request line), or the
  // body is too large to hold here (see oversized()). A body that runs to the
  // end of the stream is whole once the client has ended it, which the event
  // loop sees.
  Ready,
  // The header block grew past what is held for one request.
  TooLarge,
};

struct FramingVerdict {
  Framing framing = Framing::Incomplete;
  // The headers are in and ask for "100 Continue" before their body is sent.
  bool awaitsContinue = false;
};

// Where a request's body too large to hold lies. Outside RequestFraming: clang
// 14 would not take its default member initializers as making it default-
// constructible while the enclosing class is still being defined.
struct OversizedRequestBody {
  BodyDrain::Kind kind = BodyDrain::Kind::Sized;
  unsigned long long length = 0;  // for a sized body
  std::size_t lengthAt = 0;       // where its Content-Length value is
  std::size_t lengthSize = 0;
  std::size_t bodyStart = 0;
};

// Remembers how far it has looked, so that a client sending its request a
// byte at a time costs a linear scan in all.
class RequestFraming {
 public:
  // The header block held at most; beyond it the request is refused.
  static constexpr std::size_t maxHeaderBytes = 256 * 1024;
  // A body is held up to this much; a larger one is dropped as it comes.
  static constexpr std::size_t maxHeldBody = 1024 * 1024;

  // `bytes` starts with the request's first byte and only grows between calls
  // until reset().
  FramingVerdict update(std::string_view bytes);
  // The request was handed over; the next one starts afresh.
  void reset() { *this = RequestFraming(); }

  // Once Ready: the body that is too large to hold, which the event loop
  // drops as it arrives rather than give a worker a body still coming.
  using OversizedBody = OversizedRequestBody;
  const std::optional<OversizedBody>& oversized() const { return oversized_; }
  // The headers ask for "100 Continue" before their body is sent.
  bool awaitsContinue() const { return awaitsContinue_; }

 private:
  enum class Body { None, Chunked, ToTheEnd };

  FramingVerdict settle();
  FramingVerdict settleOversized(BodyDrain::Kind kind);
  FramingVerdict waitForMore() const;
  FramingVerdict walkChunks(std::string_view bytes);

  std::size_t searched_ = 0;          // bytes already searched for the end of the headers
  std::optional<std::size_t> whole_;  // the request's length, once known
  bool ready_ = false;
  bool awaitsContinue_ = false;
  Body body_ = Body::None;
  std::size_t bodyStart_ = 0;
  // The chunked body as far as it has been followed.
  std::size_t next_ = 0;          // where the next line starts
  std::size_t lineSearched_ = 0;  // how far that line was searched for its end
  bool awaitingDataEnd_ = false;  // a chunk's data read, its CRLF line next
  bool inTrailers_ = false;
  std::optional<OversizedBody> oversized_;
};

enum class HelloFraming {
  Incomplete,  // more bytes are needed
  Whole,       // the first record is in: the TLS session can start
  NotTls,      // no TLS client would send this (plain HTTP, for one)
};

// Judges the first record a TLS client sends, a handshake record holding its
// hello, so that a session is made only for a client that has sent one.
HelloFraming firstTlsRecord(std::string_view bytes);

}  // namespace tessellon::http
