#include "platform/http/message.h"

namespace tessellon::http {

std::string Response::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

Response plainTextResponse(int status, std::string body) {
  Response response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.body = std::move(body);
  return response;
}

Response errorResponse(int status, const std::string& text) {
  return plainTextResponse(status, text + "\n");
}

}  // namespace tessellon::http
