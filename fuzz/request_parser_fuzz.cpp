// Where a request ends in the bytes a connection has sent: arbitrary bytes
// fed in arbitrary pieces (consumed bytes leaving the buffer, as on a
// connection) reach the same state, refusal and end as fed at once; a
// finished verdict stays; nothing past the request is consumed; and a
// well-formed request with a sized or chunked body is complete exactly when
// its last byte has arrived. A refusal is one of the statuses the server
// answers; fields beyond the limit are refused 431 and a body beyond it 413
// whatever else the bytes hold; an absolute-form target reads as the same
// path as its origin form. The first TLS record is judged for good once
// judged at all.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/http/request_parser.h"
#include "platform/tls/tls_hello.h"

namespace {

using namespace tessellon::http;
using tessellon::fuzz::check;

struct Outcome {
  ParseState state = ParseState::Head;
  int refusal = 0;
  std::size_t consumed = 0;
};

bool finished(ParseState state) {
  return state == ParseState::Complete || state == ParseState::Refused;
}

// Small, so that arbitrary bytes reach them.
constexpr RequestLimits smallLimits{.maxHeaderFields = 8, .maxBodyBytes = 64};

bool knownRefusal(int status) {
  static constexpr int statuses[] = {400, 413, 431, 501, 505};
  return std::ranges::find(statuses, status) != std::end(statuses);
}

// Feeds the bytes in pieces of the given sizes, stopping once finished.
Outcome fedInPieces(std::string_view bytes, FuzzedDataProvider& input) {
  RequestParser parser(smallLimits);
  Outcome outcome;
  std::size_t have = 0;
  while (have < bytes.size() && !finished(parser.state())) {
    have = std::min(bytes.size(), have + input.ConsumeIntegralInRange<std::size_t>(1, 64));
    const std::string_view buffered = bytes.substr(outcome.consumed, have - outcome.consumed);
    const std::size_t taken = parser.feed(buffered);
    check(taken <= buffered.size(), "never consumes more than it was given", bytes);
    outcome.consumed += taken;
  }
  const ParseState settled = parser.state();
  if (finished(settled)) {
    check(parser.feed(bytes.substr(outcome.consumed)) == 0, "a finished request takes no more",
          bytes);
    check(parser.state() == settled, "a finished verdict stays", bytes);
  }
  outcome.state = settled;
  outcome.refusal = parser.refusal();
  return outcome;
}

void checkTlsRecord(std::string_view bytes) {
  HelloFraming settled = HelloFraming::Incomplete;
  for (std::size_t have = 0; have <= bytes.size(); ++have) {
    const HelloFraming verdict = firstTlsRecord(bytes.substr(0, have));
    if (settled != HelloFraming::Incomplete) {
      check(verdict == settled, "more bytes never change a settled verdict", bytes.substr(0, have));
    }
    settled = verdict;
  }
}

void checkArbitrary(const std::string& bytes, FuzzedDataProvider& input) {
  checkTlsRecord(bytes);
  RequestParser once(smallLimits);
  const std::size_t consumed = once.feed(bytes);
  if (once.state() == ParseState::Refused) {
    check(knownRefusal(once.refusal()), "a refusal is a status the server answers", bytes);
  }
  const Outcome pieces = fedInPieces(bytes, input);
  check(once.state() == pieces.state && once.refusal() == pieces.refusal,
        "the verdict does not depend on how the bytes arrived", bytes);
  if (once.state() == ParseState::Complete) {
    check(consumed == pieces.consumed, "the request ends at the same byte", bytes);
  }
}

// What a request line with this target reads as its path and query, when
// the request is otherwise plain.
std::pair<std::string, std::string> readAs(const std::string& target) {
  RequestParser parser;
  parser.feed("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
  if (parser.state() != ParseState::Complete) return {"(refused)", ""};
  return {parser.request().path, parser.request().query};
}

void checkAbsoluteForm(FuzzedDataProvider& input) {
  std::string origin = "/" + input.ConsumeRandomLengthString(40);
  std::erase_if(origin, [](unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '#'; });
  static const char* const authorities[] = {"x", "exporter:9297", "[::1]:9297", "10.0.0.1"};
  const std::string absolute = std::string(input.ConsumeBool() ? "http" : "HTTPS") + "://" +
                               authorities[input.ConsumeIntegralInRange(0, 3)] + origin;
  check(readAs(absolute) == readAs(origin), "absolute form reads as its origin form", absolute);
}

// Beyond the limits the verdict is 431 or 413, whatever comes after.
void checkLimits(FuzzedDataProvider& input) {
  // Room for Host and Content-Length at least.
  const RequestLimits limits{.maxHeaderFields = input.ConsumeIntegralInRange<std::size_t>(2, 20),
                             .maxBodyBytes = input.ConsumeIntegralInRange<unsigned>(0, 200)};
  const bool fields = input.ConsumeBool();
  std::string request = "POST /metrics HTTP/1.1\r\nHost: x\r\n";
  if (fields) {
    for (std::size_t n = 1; n < limits.maxHeaderFields + 1; ++n) request += "A: 1\r\n";
  } else {
    request += "Content-Length: " + std::to_string(limits.maxBodyBytes + 1) + "\r\n\r\n";
  }
  request += input.ConsumeRemainingBytesAsString();
  RequestParser parser(limits);
  parser.feed(request);
  check(parser.state() == ParseState::Refused && parser.refusal() == (fields ? 431 : 413),
        "a request beyond the limits is refused with its status", request);
}

void checkWellFormed(FuzzedDataProvider& input) {
  static const char* const methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS"};
  const std::string method = methods[input.ConsumeIntegralInRange(0, 5)];
  const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  const bool chunked = input.ConsumeBool();
  std::string request = method + " /metrics HTTP/1.1\r\nHost: x\r\n";
  for (int n = input.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    std::string value = input.ConsumeRandomLengthString(20);
    std::erase_if(value, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    request += "X-" + std::to_string(n) + ": " + value + "\r\n";
  }
  request += chunked ? "Transfer-Encoding: chunked\r\n"
                     : "Content-Length: " + std::to_string(length) + "\r\n";
  request += "\r\n";
  if (chunked) {
    for (std::size_t left = length; left > 0;) {
      const std::size_t chunk = std::min(left, input.ConsumeIntegralInRange<std::size_t>(1, 64));
      char size[32];
      // With an extension now and then, blanks around it as the grammar allows.
      std::snprintf(size, sizeof size, input.ConsumeBool() ? "%zx\r\n" : "%zx ; e = \"v\"\r\n",
                    chunk);
      request += size + std::string(chunk, 'b') + "\r\n";
      left -= chunk;
    }
    request += "0\r\n\r\n";
  } else {
    request += std::string(length, 'b');
  }

  RequestParser parser;
  std::size_t consumed = 0;
  for (std::size_t have = 1; have <= request.size(); ++have) {
    consumed += parser.feed(std::string_view(request).substr(consumed, have - consumed));
    const ParseState expected = have == request.size()               ? ParseState::Complete
                                : parser.state() == ParseState::Body ? ParseState::Body
                                                                     : ParseState::Head;
    check(parser.state() == expected, "complete exactly when the last byte is in",
          request.substr(0, have));
  }
  check(consumed == request.size(), "the whole request and nothing else is consumed", request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      checkWellFormed(input);
      break;
    case 1:
      checkAbsoluteForm(input);
      break;
    case 2:
      checkLimits(input);
      break;
    default: {
      const std::string bytes = input.ConsumeRandomLengthString(4096);
      checkArbitrary(bytes, input);
    }
  }
  return 0;
}
