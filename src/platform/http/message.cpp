#include "platform/http/message.h"

namespace tessellon::http {

std::string Response::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

Response errorResponse(int status, const std::string& text) {
  Response response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.body = text + "\n";
  return response;
}

}  // namespace tessellon::http
