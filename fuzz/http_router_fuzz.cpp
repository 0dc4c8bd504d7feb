// The request path cleaner and the router over arbitrary decoded paths and
// raw queries: the canonical form is stable, and every redirect leads, in one
// step, to a path that is answered without a further redirect; a redirect
// whose Location would pass 8 KiB is answered 414 instead.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/http/path.h"
#include "platform/http/router.h"

namespace {

using namespace tessellon::http;
using tessellon::fuzz::check;

// Lower-case digits give -1 on purpose, so unescapePath rejects an escape such as "%2f".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes what escapePath wrote; only upper-case escapes appear there.
std::string unescapePath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // The length test comes first and short-circuits, so a "%" cut off at the end fails the
      // check instead of reading past the text.
      check(i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0,
            "a Location escape is % and two upper-case hex digits", text);
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The index then skips both digits, and the loop
      // steps past the last one.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Takes the cleaned path and the path it came from, which serves for the report and for the final
// slash rule. The first check aborts on an empty result, so back() below always has a character to
// read.
void checkCanonical(std::string_view clean, std::string_view from) {
  check(clean.starts_with('/'), "a clean path is rooted", from);
  check(clean.find("//") == std::string_view::npos, "no doubled slash survives", from);
  check(clean.find("/./") == std::string_view::npos && !clean.ends_with("/."),
        "no . segment survives", from);
  check(clean.find("/../") == std::string_view::npos && !clean.ends_with("/.."),
        "no .. segment survives", from);
  check(cleanPath(clean) == clean, "cleaning twice changes nothing", from);
  if (!from.empty() && from.back() == '/')
    check(clean.back() == '/', "a final slash is kept", from);
}

const Router& router() {
  static const Router r = [] {
    Router r;
    // Each handler keeps its own copy of the pattern, since it outlives the loop, and answers with
    // it as the body. That is how checkServed learns which route was chosen.
    auto answer = [](const std::string& pattern) {
      return [pattern](const Request& request) {
        Response response = plainTextResponse(200, pattern);
        response.headers.emplace_back("X-Path", request.path);
        return response;
      };
    };
    for (const char* pattern : {"/metrics", "/sub/", "/sub/deeper/", "/a b/%/"}) {
      // A result from handle that tests true means the pattern was refused, and it aborts the run
      // at the router's first use.
      check(!r.handle(pattern, answer(pattern)), "the patterns register");
    }
    return r;
  }();
  return r;
}

void checkServed(const Request& request, const Response& response) {
  check(response.status == 200 || response.status == 404, "answered 200 or 404", request.path);
  if (response.status != 200) return;
  const std::string& pattern = response.body;
  // A pattern ending in a slash covers everything below it, so "/sub/" may answer "/sub/x", while
  // "/metrics" may answer only itself.
  check(request.path == pattern || (pattern.back() == '/' && request.path.starts_with(pattern)),
        "the route that answers matches the path", request.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
  Request request;
  request.method = methods[input.ConsumeIntegralInRange<int>(0, 5)];
  request.path = input.ConsumeRandomLengthString(512);
  request.query = input.ConsumeRemainingBytesAsString();

  const std::string clean = cleanPath(request.path);
  checkCanonical(clean, request.path);

  constexpr std::size_t maxLocation = 8 * 1024;
  const Response response = router().serve(request);
  if (response.status == 414) {
    // The Location is the clean path, a slash perhaps added, and the query.
    const std::size_t least = escapePath(clean).size() +
                              (request.query.empty() ? 0 : 1 + escapeQuery(request.query).size());
    // The router may have added a slash that least doesn't count, hence the + 1. With least at
    // 8192 a 414 is accepted, as the slash makes 8193; with 8191 the Location would still fit and
    // the check fails.
    check(least + 1 > maxLocation, "414 only for a Location too long", request.path);
    check(response.header("Location").empty(), "a 414 redirects nowhere", request.path);
    return 0;
  }
  if (response.status != 301) {
    // Any status other than 301 and 414 must mean the path was canonical already; otherwise a
    // redirect was due.
    check(clean == request.path, "only a canonical path is served", request.path);
    checkServed(request, response);
    return 0;
  }

  const std::string location = response.header("Location");
  check(location.size() <= maxLocation, "a Location is at most 8 KiB", request.path);
  for (unsigned char c : location) {
    check(c > 0x20 && c < 0x7F, "Location holds no control byte, blank or non-ASCII byte",
          location);
  }
  // The first "?" has to be the query's own. One left unescaped in the path would make an empty
  // query look present and fail the next check.
  const std::size_t question = location.find('?');
  check((question == std::string::npos) == request.query.empty(), "the query is kept", location);
  if (request.method == "GET" || request.method == "HEAD") {
    check(response.body.find(escapeHtml(location)) != std::string::npos,
          "the redirect page links the Location", response.body);
  }

  // Follows the redirect as a client would, with the same method and query. Without a "?" the
  // position is npos, and substr then takes the whole Location as the path.
  Request next = request;
  next.path = unescapePath(std::string_view(location).substr(0, question));
  checkCanonical(next.path, request.path);
  const Response followed = router().serve(next);
  check(followed.status != 301, "one redirect reaches the answer", location);
  checkServed(next, followed);
  return 0;
}
