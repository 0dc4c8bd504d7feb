#pragma once

// What a handler sees of a request and what it answers, free of the HTTP
// library so that routing and exposition can be tested without sockets.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessellon::http {

struct Request {
  std::string method;
  std::string path;   // percent-decoded
  std::string query;  // raw, without the "?"
  std::string accept;
  std::string acceptEncoding;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;

  // The value of the first header of that name (exact spelling), or "".
  std::string header(const std::string& name) const;
};

using Handler = std::function<Response(const Request&)>;

// A plain-text answer the client must not sniff as anything else.
Response plainTextResponse(int status, std::string body);

// The plain-text answer of an error status: the text and a line break.
Response errorResponse(int status, const std::string& text);

}  // namespace tessellon::http
