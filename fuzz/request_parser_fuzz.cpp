// Where a request ends in the bytes a connection has sent: arbitrary bytes
// fed in arbitrary pieces (consumed bytes leaving the buffer, as on a
// connection) reach the same state, refusal and end as fed at once; a
// finished verdict stays; nothing past the request is consumed; and a
// well-formed request with a sized or chunked body is complete exactly when
// its last byte has arrived. The first TLS record is judged for good once
// judged at all.

#include <fuzzer/FuzzedDataProvider.h>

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

// Feeds the bytes in pieces of the given sizes, stopping once finished.
Outcome fedInPieces(std::string_view bytes, FuzzedDataProvider& input) {
  RequestParser parser;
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
  RequestParser once;
  const std::size_t consumed = once.feed(bytes);
  const Outcome pieces = fedInPieces(bytes, input);
  check(once.state() == pieces.state && once.refusal() == pieces.refusal,
        "the verdict does not depend on how the bytes arrived", bytes);
  if (once.state() == ParseState::Complete) {
    check(consumed == pieces.consumed, "the request ends at the same byte", bytes);
  }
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
      std::snprintf(size, sizeof size, "%zx\r\n", chunk);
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
  if (input.ConsumeBool()) {
    checkWellFormed(input);
  } else {
    const std::string bytes = input.ConsumeRandomLengthString(4096);
    checkArbitrary(bytes, input);
  }
  return 0;
}
