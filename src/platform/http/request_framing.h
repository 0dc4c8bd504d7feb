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
  // stream it without needing more than is here (a bad request line, a chunked
  // or unsized body, a body too large to hold here).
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
  // A sized body is held up to this much; a larger one is read by the worker.
  static constexpr std::size_t maxHeldBody = 1024 * 1024;

  // `bytes` starts with the request's first byte and only grows between calls
  // until reset().
  FramingVerdict update(std::string_view bytes);
  // The request was handed over; the next one starts afresh.
  void reset() { *this = RequestFraming(); }

 private:
  std::size_t searched_ = 0;          // bytes already searched for the end of the headers
  std::optional<std::size_t> whole_;  // the request's length, once the headers are read
  bool ready_ = false;
  bool awaitsContinue_ = false;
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
