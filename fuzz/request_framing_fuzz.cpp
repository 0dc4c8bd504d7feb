// Where a request ends in the bytes a connection has sent: arbitrary bytes
// fed in arbitrary pieces judge the same as fed at once, a verdict of Ready
// stays, and a well-formed request with a sized body is ready exactly when
// its last byte has arrived. The first TLS record is judged for good once
// judged at all.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/http/request_framing.h"

namespace {

using namespace tessellon::http;
using tessellon::fuzz::check;

// The verdict after feeding the bytes in pieces of the given sizes.
FramingVerdict fedInPieces(std::string_view bytes, FuzzedDataProvider& input) {
  RequestFraming framing;
  FramingVerdict verdict;
  bool ready = false;
  for (std::size_t have = 0; have < bytes.size();) {
    have = std::min(bytes.size(), have + input.ConsumeIntegralInRange<std::size_t>(1, 64));
    verdict = framing.update(bytes.substr(0, have));
    if (ready) check(verdict.framing == Framing::Ready, "Ready stays Ready", bytes.substr(0, have));
    ready = verdict.framing == Framing::Ready;
    if (verdict.framing == Framing::TooLarge) {
      check(have > RequestFraming::maxHeaderBytes, "too large only past the limit", bytes);
    }
  }
  return verdict;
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
  RequestFraming once;
  const FramingVerdict whole = once.update(bytes);
  const FramingVerdict pieces = fedInPieces(bytes, input);
  check(whole.framing == pieces.framing && whole.awaitsContinue == pieces.awaitsContinue,
        "the verdict does not depend on how the bytes arrived", bytes);
}

void checkWellFormed(FuzzedDataProvider& input) {
  static const char* const methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS"};
  const std::string method = methods[input.ConsumeIntegralInRange(0, 5)];
  const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  std::string request = method + " /metrics HTTP/1.1\r\nHost: x\r\n";
  for (int n = input.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    std::string name = "X-" + std::to_string(n);
    std::string value = input.ConsumeRandomLengthString(20);
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    request += name + ": " + value + "\r\n";
  }
  const bool sized = method != "GET" && method != "HEAD" && method != "OPTIONS";
  if (sized) request += "Content-Length: " + std::to_string(length) + "\r\n";
  request += "\r\n";
  const std::size_t headEnd = request.size();
  if (sized) request += std::string(length, 'b');

  RequestFraming framing;
  for (std::size_t have = 1; have <= request.size(); ++have) {
    const FramingVerdict verdict = framing.update(std::string_view(request).substr(0, have));
    const Framing expected = have == request.size() ? Framing::Ready : Framing::Incomplete;
    check(verdict.framing == expected, "ready exactly when the last byte is in",
          request.substr(0, have));
    if (have >= headEnd) check(!verdict.awaitsContinue, "no 100 Continue unless asked", request);
  }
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
