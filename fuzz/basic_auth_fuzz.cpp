// Basic authentication over arbitrary Authorization headers: credentials
// written the standard way read back exactly, in any case of the scheme; the
// guard lets through only the configured name with its password.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/web/basic_auth.h"
#include "platform/web/web_guard.h"

namespace {

using namespace tessellon::http;
using tessellon::fuzz::check;

// Packs three bytes into 24 bits and writes them as four six-bit characters. "a:" gives v =
// 0x613A00, whose groups 24, 19 and 40 are "YTo", and the missing third byte becomes "=".
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    // v never exceeds 24 bits, so the top group is below 64 without a mask.
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

// bcrypt of "secret" at cost 4.
const WebConfig& config() {
  static const WebConfig c = [] {
    WebConfig c;
    c.basicAuthUsers.push_back(
        {"prometheus", "$2b$04$B4LY.9sxaSfDZgJAMQ07BefYyOuntMvMDlmOpbTns6tVMMtOl6Jum"});
    return c;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string user = input.ConsumeRandomLengthString(32);
  const std::string password = input.ConsumeRandomLengthString(32);
  static const char* const schemes[] = {"Basic ", "basic ", "BASIC ", "bAsIc "};
  const char* scheme = schemes[input.ConsumeIntegralInRange(0, 3)];
  const bool guard = input.ConsumeIntegralInRange(0, 7) == 0;  // bcrypt is slow by design
  const std::string header = input.ConsumeRemainingBytesAsString();

  // A name holding a colon can't be read back: "a:b" with password "c" would split after "a".
  // Colons in the password are fine.
  if (user.find(':') == std::string::npos) {
    auto read = basicCredentials(scheme + base64(user + ":" + password));
    check(read && read->user == user && read->password == password,
          "credentials written the standard way read back", user + ":" + password);
  }
  const auto parsed = basicCredentials(header);
  if (parsed) {
    check(parsed->user.find(':') == std::string::npos, "the name ends at the first colon", header);
  }
  if (!guard) return 0;

  // Built once per process and reused by later inputs, so the guard must answer by the current
  // request alone, whatever it was asked before.
  static const Handler handler =
      guardedHandler(config(), [](const Request&) { return plainTextResponse(200, "ok"); });
  Request request;
  request.method = "GET";
  request.path = "/metrics";
  request.headers.emplace_back("Authorization", header);
  const Response response = handler(request);
  // The expected verdict comes from basicCredentials itself, so this compares the guard with the
  // parser. A header that doesn't parse must get 401, as must a wrong name or password.
  const bool rightful = parsed && parsed->user == "prometheus" && parsed->password == "secret";
  check(response.status == (rightful ? 200 : 401), "only the configured user passes", header);
  return 0;
}
