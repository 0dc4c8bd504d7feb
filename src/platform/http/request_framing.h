#pragma once

// Where the next HTTP request ends in the bytes a connection has sent so far,
// judged the way the HTTP library's request reader will read them. The event
// loop hands a connection to a worker only once the worker can answer it
// without waiting on the client, so a slow or stalled client holds no thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessellon::http {

enum class Framing {
  // More bytes are needed before the library could answer.
  Incomplete,
  // A worker can take it: the request is whole, or the library will refuse or
  // read it without needing more than is here (a bad request line, a body too
  // large to hold here, which the worker reads as it comes). A body that runs
  // to the end of the stream is whole once the client has ended it, which
  // the event loop sees.
  Ready,
  // The header block grew past what is held for one request.
  TooLarge,
};

struct FramingVerdict {
  Framing framing = Framing::Incomplete;
  // The headers are in and ask for "100 Continue" before their body is sent.
  bool awaitsContinue = false;
};

// Remembers how far it has looked, so that a client sending its request a
// byte at a time costs a linear scan in all.
class RequestFraming {
 public:
  // The header block held at most; beyond it the request is refused.
  static constexpr std::size_t maxHeaderBytes = 256 * 1024;
  // A body is held up to this much; a larger one is read by the worker.
  static constexpr std::size_t maxHeldBody = 1024 * 1024;

  // `bytes` starts with the request's first byte and only grows between calls
  // until reset().
  FramingVerdict update(std::string_view bytes);
  // The request was handed over; the next one starts afresh.
  void reset() { *this = RequestFraming(); }

 private:
  enum class Body { None, Chunked, ToTheEnd };

  FramingVerdict settle();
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
