/*
 * Implements header lookup and the three ways a response can hold its body: one string, a list of
 * pieces, or a producer that runs once. The size and the joined text are worked out from whichever
 * is set, and the plain-text helpers build responses that use the single string.
 */
#include "platform/http/message.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tessellon::http {
namespace {

// Returns a pointer into the request, so that hasHeader can tell an empty value from an absent
// header, which header() reports alike.
const std::string* findHeader(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (sameHeaderName(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

bool sameHeaderName(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string Request::header(std::string_view name) const {
  const std::string* value = findHeader(*this, name);
  return value ? *value : std::string();
}

bool Request::hasHeader(std::string_view name) const {
  return findHeader(*this, name) != nullptr;
}

std::string Response::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

void Response::setBody(std::vector<std::string> bodyPieces) {
  body.clear();
  pieces.clear();
  if (bodyPieces.size() == 1) {
    body = std::move(bodyPieces.front());
  } else {
    pieces = std::move(bodyPieces);
  }
}

std::size_t Response::bodySize() const {
  // A producer's size is the announced one; it is not run to measure it.
  std::size_t size = body.size() + (produce ? streamedSize : 0);
  for (const std::string& piece : pieces) size += piece.size();
  return size;
}

std::string Response::wholeBody() {
  std::string whole;
  whole.reserve(bodySize());
  whole += body;
  for (const std::string& piece : pieces) whole += piece;
  if (produce) {
    produce([&whole](std::string&& piece) { whole += piece; });
    // The producer cannot run twice, so its output moves into `body` and the other sources are
    // cleared. Later calls return the same text, and bodySize() counts it once.
    produce = nullptr;
    streamedSize = 0;
    pieces.clear();
    body = whole;
  }
  return whole;
}

Response plainTextResponse(int status, std::string body) {
  Response response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

Response errorResponse(int status, const std::string& text) {
  return plainTextResponse(status, text + "\n");
}

}  // namespace tessellon::http
