#pragma once

// The one judge of where a request begins and ends: request line, header
// fields and body framing, read strictly as HTTP/1.1 says a message is
// framed. Whatever a proxy in front could frame differently (two lengths, a
// signed one, a length beside a transfer coding, a coding other than a
// final "chunked", blanks before a colon, folded lines, bare CR or LF, a
// malformed name or chunk) is refused, and the connection ends after the
// refusal. Fed the bytes as they arrive, it remembers how far it has read:
// a client sending a byte at a time costs a linear scan in all. No answer
// depends on a body, so body bytes are dropped as they come. What one
// request may cost is bounded: its head in bytes and in fields, its body in
// bytes, each refused as soon as it is known to be too large.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace tessellon::http {

enum class ParseState {
  Head,      // the request line and header fields are still coming
  Body,      // the head is in (see request()); its body is still coming
  Complete,  // the whole request is in: request() is ready to answer
  Refused,   // refusal() holds the status to answer, then the connection ends
};

// What a request may bring; beyond it, it is refused.
struct RequestLimits {
  // Header fields at most (431). Each costs a little beside its bytes, so a
  // head of many empty fields would otherwise cost many times its size.
  std::size_t maxHeaderFields = 100;
  // Body bytes at most (413): a Content-Length beyond it is refused before
  // any of the body comes, a chunked body once it grows past it. No answer
  // reads a body; dropping one still costs the loop a read per 64 KiB, and
  // a length that never arrives would hold the connection.
  unsigned long long maxBodyBytes = 16 * 1024 * 1024;
};

class RequestParser {
 public:
  // The request line and header fields held at most.
  static constexpr std::size_t maxHeaderBytes = 256 * 1024;

  RequestParser() = default;
  explicit RequestParser(RequestLimits limits) : limits_(limits) {}

  // `bytes` are the connection's unread bytes, the next one first. Returns
  // how many of them belong to the request and are done with; Head keeps the
  // head's bytes unconsumed until it is whole.
  std::size_t feed(std::string_view bytes);
  ParseState state() const { return state_; }
  // The next request starts afresh, under the same limits.
  void reset() { *this = RequestParser(limits_); }

  // From Body on: the request, its body left out.
  Request& request() { return request_; }
  // The connection may carry another request after this one's answer.
  bool keepAlive() const { return keepAlive_; }
  // The client waits for "100 Continue" before it sends the body.
  bool awaitsContinue() const { return state_ == ParseState::Body && continueAsked_; }
  // Once Refused: 400, 413, 431, 501 or 505.
  int refusal() const { return refusal_; }
  // Bytes have arrived of a request not yet whole.
  bool started() const { return started_; }

 private:
  enum class Chunk { SizeLine, Data, DataCr, DataLf, Trailers };

  std::size_t feedHead(std::string_view bytes);
  std::size_t feedBody(std::string_view bytes);
  std::size_t feedChunked(std::string_view bytes);
  // Reads the whole head, `head` ending with its empty line.
  void readHead(std::string_view head);
  // 0 when the request line is good, else the status refusing it.
  int readRequestLine(std::string_view line);
  bool readHost();
  bool readFraming();
  std::size_t refuse(int status);
  std::size_t finish(std::size_t consumed);

  RequestLimits limits_;
  ParseState state_ = ParseState::Head;
  Request request_;
  int refusal_ = 0;
  bool started_ = false;
  bool keepAlive_ = true;
  bool continueAsked_ = false;
  // The head as far as it has been scanned.
  std::size_t scanned_ = 0;
  std::size_t lineStart_ = 0;
  bool requestLineRead_ = false;
  bool http11_ = false;
  std::size_t fields_ = 0;
  // The body: a length still to come, or the chunked framing.
  bool chunked_ = false;
  unsigned long long left_ = 0;
  unsigned long long chunkedBytes_ = 0;
  Chunk chunk_ = Chunk::SizeLine;
  std::string line_;  // a chunk-size or trailer line being read
  std::size_t trailerBytes_ = 0;
};

}  // namespace tessellon::http
