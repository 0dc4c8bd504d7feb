#include "platform/http/request_framing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace tessellon::http {
namespace {

// The methods the library's request line parser accepts.
constexpr std::array knownMethods{"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The pieces of `text` between delimiters, as the library splits: each
// trimmed of spaces and tabs, empty ones skipped.
std::vector<std::string_view> pieces(std::string_view text, char delimiter) {
  std::vector<std::string_view> found;
  for (;;) {
    const std::size_t end = text.find(delimiter);
    std::string_view piece = text.substr(0, end);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) found.push_back(piece);
    if (end == std::string_view::npos) return found;
    text.remove_prefix(end + 1);
  }
}

// A request line the library refuses at once, before reading any header:
// read as a C string, it must end in CRLF and hold a known method, a target
// with at most one query part and the version, separated by spaces.
bool surelyRefused(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  if (!line.ends_with("\r\n")) return true;
  line.remove_suffix(2);
  const std::vector<std::string_view> parts = pieces(line, ' ');
  if (parts.size() != 3) return true;
  if (std::ranges::find(knownMethods, parts[0]) == knownMethods.end()) return true;
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return true;
  return pieces(parts[1], '?').size() > 2;
}

// The headers this module needs, first occurrence of each, as the library
// parses a field line: the name up to the colon, the value without the
// blanks around it; lines without CRLF or with an empty value are skipped.
struct FramingHeaders {
  std::optional<std::string_view> contentLength;
  std::optional<std::string_view> transferEncoding;
  std::optional<std::string_view> expect;
};

FramingHeaders readHeaders(std::string_view block) {
  FramingHeaders found;
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (!line.ends_with('\r')) continue;
    line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (value.empty()) continue;
    auto keep = [&](std::optional<std::string_view>& slot, std::string_view wanted) {
      if (!slot && sameName(name, wanted)) slot = value;
    };
    keep(found.contentLength, "Content-Length");
    keep(found.transferEncoding, "Transfer-Encoding");
    keep(found.expect, "Expect");
  }
  return found;
}

// Whether the library reads a body for this method: always for these four
// (the server gives a bodiless one a length of 0), for DELETE only when sized.
bool readsBody(std::string_view method, const FramingHeaders& headers) {
  if (method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI") return true;
  return method == "DELETE" && headers.contentLength.has_value();
}

}  // namespace

FramingVerdict RequestFraming::update(std::string_view bytes) {
  if (ready_) return {Framing::Ready, false};
  if (whole_) return bytes.size() >= *whole_ ? settle() : waitForMore();
  if (body_ == Body::Chunked) return walkChunks(bytes);
  if (body_ == Body::ToTheEnd) {
    // The event loop hands it over once the client has ended its stream.
    return bytes.size() - bodyStart_ > maxHeldBody ? settleOversized(BodyDrain::Kind::ToTheEnd)
                                                   : waitForMore();
  }

  std::size_t lineEnd = bytes.find('\n');
  if (lineEnd == std::string_view::npos) {
    return {bytes.size() > maxHeaderBytes ? Framing::TooLarge : Framing::Incomplete, false};
  }
  std::string_view requestLine = bytes.substr(0, lineEnd + 1);
  if (surelyRefused(requestLine)) return settle();

  // The header block ends with the first line that is a bare CRLF.
  std::size_t from = std::max(lineEnd, searched_);
  std::size_t blank = bytes.find("\n\r\n", from);
  if (blank == std::string_view::npos) {
    searched_ = bytes.size() < 2 ? 0 : bytes.size() - 2;
    return {bytes.size() > maxHeaderBytes ? Framing::TooLarge : Framing::Incomplete, false};
  }
  const std::size_t headerEnd = blank + 3;
  if (headerEnd > maxHeaderBytes) return {Framing::TooLarge, false};

  FramingHeaders headers = readHeaders(bytes.substr(lineEnd + 1, blank + 1 - (lineEnd + 1)));
  std::string_view method = requestLine.substr(0, requestLine.find(' '));
  bodyStart_ = headerEnd;
  body_ = Body::None;
  std::size_t sized = 0;
  const bool continueAsked = headers.expect == "100-continue";
  if (readsBody(method, headers)) {
    if (headers.transferEncoding && sameName(*headers.transferEncoding, "chunked")) {
      body_ = Body::Chunked;
      next_ = headerEnd;
    } else if (headers.contentLength) {
      // The library reads the number as strtoull does.
      std::string digits(*headers.contentLength);
      unsigned long long length = std::strtoull(digits.c_str(), nullptr, 10);
      if (length > maxHeldBody) {
        awaitsContinue_ = continueAsked;
        oversized_ = OversizedBody{
            .length = length,
            .lengthAt = static_cast<std::size_t>(headers.contentLength->data() - bytes.data()),
            .lengthSize = headers.contentLength->size()};
        return settleOversized(BodyDrain::Kind::Sized);
      }
      sized = static_cast<std::size_t>(length);
    } else if (headers.transferEncoding) {
      // Neither sized nor chunked: the body runs to the end of the stream.
      body_ = Body::ToTheEnd;
    }
    // Without either header the body is empty.
  }
  if (body_ == Body::None) whole_ = headerEnd + sized;
  awaitsContinue_ = (body_ != Body::None || sized > 0) && continueAsked;
  return update(bytes);
}

FramingVerdict RequestFraming::settle() {
  ready_ = true;
  return {Framing::Ready, false};
}

FramingVerdict RequestFraming::settleOversized(BodyDrain::Kind kind) {
  if (!oversized_) oversized_.emplace();
  oversized_->kind = kind;
  oversized_->bodyStart = bodyStart_;
  return settle();
}

FramingVerdict RequestFraming::waitForMore() const {
  return {Framing::Incomplete, awaitsContinue_};
}

// Follows the chunks as the library reads them: a size line in hex, that many
// bytes and a bare CRLF, until a size of 0; then trailer lines up to a bare
// CRLF. Framing the library refuses needs no more bytes either.
FramingVerdict RequestFraming::walkChunks(std::string_view bytes) {
  for (;;) {
    if (next_ - bodyStart_ > maxHeldBody) return settleOversized(BodyDrain::Kind::Chunked);
    std::size_t lineEnd = bytes.find('\n', std::max(next_, lineSearched_));
    if (lineEnd == std::string_view::npos) {
      lineSearched_ = bytes.size();
      if (bytes.size() - bodyStart_ > maxHeldBody) {
        return settleOversized(BodyDrain::Kind::Chunked);
      }
      return waitForMore();
    }
    std::string_view line = bytes.substr(next_, lineEnd + 1 - next_);
    if (inTrailers_) {
      next_ = lineEnd + 1;
      if (line == "\r\n") return settle();
      continue;
    }
    if (awaitingDataEnd_) {
      if (line != "\r\n") return settle();
      awaitingDataEnd_ = false;
      next_ = lineEnd + 1;
      continue;
    }
    unsigned long size = std::strtoul(std::string(line).c_str(), nullptr, 16);
    if (size == std::numeric_limits<unsigned long>::max()) return settle();
    if (size > maxHeldBody) return settleOversized(BodyDrain::Kind::Chunked);
    if (size == 0) {
      inTrailers_ = true;
      next_ = lineEnd + 1;
      continue;
    }
    const std::size_t dataEnd = lineEnd + 1 + size;
    if (bytes.size() < dataEnd) {
      if (bytes.size() - bodyStart_ > maxHeldBody) {
        return settleOversized(BodyDrain::Kind::Chunked);
      }
      return waitForMore();
    }
    next_ = dataEnd;
    awaitingDataEnd_ = true;
  }
}

HelloFraming firstTlsRecord(std::string_view bytes) {
  constexpr unsigned char handshakeRecord = 0x16;
  constexpr std::size_t headerSize = 5;
  constexpr std::size_t largestRecord = 16384 + 2048;
  if (bytes.empty()) return HelloFraming::Incomplete;
  if (static_cast<unsigned char>(bytes[0]) != handshakeRecord) return HelloFraming::NotTls;
  if (bytes.size() >= 2 && bytes[1] != 3) return HelloFraming::NotTls;
  if (bytes.size() < headerSize) return HelloFraming::Incomplete;
  const std::size_t length =
      static_cast<unsigned char>(bytes[3]) * 256u + static_cast<unsigned char>(bytes[4]);
  if (length == 0 || length > largestRecord) return HelloFraming::NotTls;
  return bytes.size() >= headerSize + length ? HelloFraming::Whole : HelloFraming::Incomplete;
}

}  // namespace tessellon::http
