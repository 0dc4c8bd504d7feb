#pragma once

// What a handler sees of a request and what it answers, free of the HTTP
// library so that routing and exposition can be tested without sockets.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellon::http {

// Header fields in order, names as written.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;   // percent-decoded
  std::string query;  // raw, without the "?"
  std::string accept;
  std::string acceptEncoding;
  // Every request header, names as the client spelt them.
  HeaderFields headers;
  // When the server had read the whole request.
  std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now();
  // Tells, without consuming anything, whether the client has closed its side
  // of the connection. Absent for requests that come from no socket.
  std::function<bool()> clientGone;

  // The value of the first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  bool clientHasGone() const { return clientGone && clientGone(); }
};

struct Response {
  int status = 200;
  std::string contentType;
  // Besides Content-Type and what the server adds to every answer
  // (X-Content-Type-Options, the configured headers, the framing fields).
  HeaderFields headers;
  std::string body;
  // A large body may come in pieces instead, sent one after another as one
  // body; `body` is then empty.
  std::vector<std::string> pieces;
  // Or it is written only as it is sent: `produce` hands `streamedSize`
  // bytes to its argument piece by piece, so that the body is never held
  // whole. It runs once.
  using Emit = std::function<void(std::string&&)>;
  std::function<void(const Emit&)> produce;
  std::size_t streamedSize = 0;

  // The value of the first header of that name (exact spelling), or "".
  std::string header(const std::string& name) const;
  // Sets the body from pieces; a single piece becomes `body`.
  void setBody(std::vector<std::string> bodyPieces);
  std::size_t bodySize() const;
  // The body in one text: its pieces joined, or what `produce` writes, which
  // is kept as `body` from then on.
  std::string wholeBody();
};

using Handler = std::function<Response(const Request&)>;

// Header names compare without regard to ASCII case.
bool sameHeaderName(std::string_view a, std::string_view b);

// A plain-text answer.
Response plainTextResponse(int status, std::string body);

// The plain-text answer of an error status: the text and a line break.
Response errorResponse(int status, const std::string& text);

}  // namespace tessellon::http
