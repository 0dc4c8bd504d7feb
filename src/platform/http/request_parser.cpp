/*
 * Reads one request at a time from a connection's bytes, stopping wherever they run out and
 * resuming at the next feed(). In Head the caller must present the unconsumed bytes again with
 * more behind them, because scanned_ and lineStart_ are offsets from the request's first byte; in
 * Body the bytes counted in the return value are done with. The empty line ending the head runs
 * readHead(), whose readFraming() settles on a counted or a chunked body, and feedBody() follows
 * in the same call. Complete and Refused consume nothing until reset().
 */
#include "platform/http/request_parser.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tessellon::http {
namespace {

// The methods served; others are refused as a malformed request.
constexpr std::array knownMethods{"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// A chunk-size line with its extensions, or one trailer field line.
constexpr std::size_t maxChunkLine = 8 * 1024;

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range covers both cases; bytes from
  // 0x80 up keep their high bit and fall outside.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return isTokenChar(c); });
}

// Field values: visible characters, blanks, and bytes past ASCII.
bool isValueText(std::string_view text) {
  // Taken as unsigned char, since bytes past ASCII would be negative in a signed char and fail the
  // 0x20 test.
  return std::ranges::all_of(text,
                             [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lowered(std::string_view text) {
  std::string low(text);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return low;
}

// The elements of a comma-separated list, blanks trimmed, empty ones left out.
std::vector<std::string_view> listElements(std::string_view value) {
  // The views point into the caller's characters, which must outlive them. "a, ,b" gives "a" and
  // "b"; "," alone gives an empty list, which readFraming() refuses as a transfer coding.
  std::vector<std::string_view> elements;
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view element = trimBlanks(value.substr(0, comma));
    if (!element.empty()) elements.push_back(element);
    if (comma == std::string_view::npos) return elements;
    value.remove_prefix(comma + 1);
  }
}

// A field line: a token name, the colon right after it, the value without
// the blanks around it. Folded lines and blanks before the colon are refused.
std::optional<std::pair<std::string_view, std::string_view>> fieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimBlanks(line.substr(colon + 1));
  // One token test covers several refusals: a blank before the colon, or the leading blank of a
  // folded line, ends up in the name, and a blank is no token character. An empty value passes.
  if (!isToken(name) || !isValueText(value)) return std::nullopt;
  return std::pair{name, value};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1*DIGIT, no sign, no blank; none when it is not, or too large to hold.
std::optional<unsigned long long> decimalLength(std::string_view text) {
  // Eighteen digits stay below 10^18, so the loop cannot overflow 64 bits. Leading zeros count
  // towards the eighteen.
  if (text.empty() || text.size() > 18) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// A chunk-size line without its CRLF: hex digits, then nothing or
// extensions after a semicolon.
std::optional<unsigned long long> chunkSize(std::string_view line) {
  std::size_t digits = 0;
  unsigned long long size = 0;
  while (digits < line.size() && hexValue(line[digits]) >= 0) {
    // A sixteenth hex digit is refused, even after leading zeros: fifteen fill at most 60 bits.
    // "1A;x" stops at the semicolon with 1 * 16 + 10 = 26.
    if (digits == 15) return std::nullopt;
    size = size * 16 + static_cast<unsigned>(hexValue(line[digits]));
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() != ';' || !isValueText(rest))) return std::nullopt;
  return size;
}

}  // namespace

std::string decodePercent(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decoded text is not looked at again, so "%2541" becomes "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::size_t RequestParser::feed(std::string_view bytes) {
  switch (state_) {
    case ParseState::Head:
      return feedHead(bytes);
    case ParseState::Body:
      return feedBody(bytes);
    case ParseState::Complete:
    case ParseState::Refused:
      return 0;
  }
  return 0;
}

std::size_t RequestParser::refuse(int status) {
  // After a refusal the request's end is unknown, so no later request could be found on the
  // connection. The 0 returned lets callers write `taken + refuse(400)` and still report what they
  // consumed before the error.
  state_ = ParseState::Refused;
  refusal_ = status;
  keepAlive_ = false;
  return 0;
}

std::size_t RequestParser::finish(std::size_t consumed) {
  state_ = ParseState::Complete;
  return consumed;
}

std::size_t RequestParser::feedHead(std::string_view bytes) {
  // Empty lines before a request line are passed over.
  std::size_t skipped = 0;
  if (!started_) {
    while (bytes.substr(skipped).starts_with("\r\n")) skipped += 2;
    bytes.remove_prefix(skipped);
    // A lone CR may be half of another empty line, so it is left unconsumed and the request does
    // not count as started yet.
    if (bytes.empty() || bytes == "\r") return skipped;
    started_ = true;
  }
  std::size_t i = scanned_;
  for (; i < bytes.size(); ++i) {
    if (i >= maxHeaderBytes) return refuse(431);
    const char c = bytes[i];
    if (c == '\n' || c == '\0') return refuse(400);
    if (c != '\r') continue;
    // The LF has not arrived. scanned_ stays on the CR, so the next call tests the pair again.
    if (i + 1 == bytes.size()) break;
    if (bytes[i + 1] != '\n') return refuse(400);
    std::string_view line = bytes.substr(lineStart_, i - lineStart_);
    if (line.empty()) {
      readHead(bytes.substr(0, i + 2));
      if (state_ == ParseState::Refused) return 0;
      // For an empty line, then "GET / HTTP/1.1" and its closing empty line, skipped is 2 and i is
      // 16, so 20 bytes are consumed plus what the body takes.
      return skipped + i + 2 + feedBody(bytes.substr(i + 2));
    }
    // A bad request line is refused without waiting for the fields.
    if (!requestLineRead_ && !readRequestLine(line)) return refuse(400);
    requestLineRead_ = true;
    lineStart_ = i + 2;
    ++i;
  }
  scanned_ = i;
  return skipped;
}

bool RequestParser::readRequestLine(std::string_view line) {
  const std::size_t firstSpace = line.find(' ');
  // Without a first space, npos + 1 wraps to 0 and this search fails too, so the test below covers
  // both. A third space stays in the version, which then matches neither accepted string.
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return false;
  std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = line.substr(secondSpace + 1);
  if (std::ranges::find(knownMethods, method) == knownMethods.end()) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  // Visible characters only; a fragment is never sent to a server.
  if (target.empty() || !std::ranges::all_of(target, [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '#';
      })) {
    return false;
  }
  request_.method = std::string(method);
  const std::size_t mark = target.find('?');
  // Splitting at "?" comes before decoding: "/a%3Fb?c" gives the path "/a?b" and the query "c".
  // The query keeps its escapes.
  request_.path = decodePercent(target.substr(0, mark));
  request_.query = mark == std::string_view::npos ? "" : std::string(target.substr(mark + 1));
  keepAlive_ = version == "HTTP/1.1";
  return true;
}

void RequestParser::readHead(std::string_view head) {
  // The request line was read as it arrived; the fields follow it.
  std::size_t at = head.find("\r\n") + 2;
  while (at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    auto field = fieldLine(line);
    if (!field) {
      refuse(400);
      return;
    }
    // Copied, because the caller may drop the head's bytes once feed() reports them consumed.
    request_.headers.emplace_back(std::string(field->first), std::string(field->second));
  }
  request_.accept = request_.header("Accept");
  request_.acceptEncoding = request_.header("Accept-Encoding");
  if (!readFraming()) return;
  state_ = ParseState::Body;
}

// How the body is framed, and whether the connection goes on after it.
bool RequestParser::readFraming() {
  std::optional<unsigned long long> length;
  std::vector<std::string_view> codings;
  // Taken before the loop, while keepAlive_ still reflects the version alone. Read later, a
  // "Connection: close" would make an HTTP/1.1 request pass for 1.0 and its chunked body be
  // refused.
  bool http10 = !keepAlive_;
  for (const auto& [name, value] : request_.headers) {
    if (sameHeaderName(name, "Content-Length")) {
      std::optional<unsigned long long> stated = decimalLength(value);
      // Repeated lengths are compared as numbers, so "5" and "05" agree.
      if (!stated || (length && *length != *stated)) {
        refuse(400);
        return false;
      }
      length = stated;
    } else if (sameHeaderName(name, "Transfer-Encoding")) {
      std::vector<std::string_view> listed = listElements(value);
      if (listed.empty()) {
        refuse(400);
        return false;
      }
      codings.insert(codings.end(), listed.begin(), listed.end());
    } else if (sameHeaderName(name, "Connection")) {
      for (std::string_view option : listElements(value)) {
        if (lowered(option) == "close") keepAlive_ = false;
      }
    } else if (sameHeaderName(name, "Expect")) {
      continueAsked_ = !http10 && lowered(value) == "100-continue";
    }
  }
  if (!codings.empty()) {
    if (length || http10) {
      refuse(400);
      return false;
    }
    // Codings of repeated fields were pooled in order, so two fields count as one list. "gzip,
    // chunked" ends here with 501; "chunked, chunked" gets through and is refused with 400 below.
    for (std::string_view coding : codings) {
      if (lowered(coding) != "chunked") {
        refuse(501);
        return false;
      }
    }
    // Chunked once, and last.
    if (codings.size() != 1) {
      refuse(400);
      return false;
    }
    chunked_ = true;
  } else {
    left_ = length.value_or(0);
    if (left_ == 0) continueAsked_ = false;
  }
  return true;
}

std::size_t RequestParser::feedBody(std::string_view bytes) {
  if (chunked_) return feedChunked(bytes);
  // A request without a body finishes here too: left_ is 0, so even an empty `bytes` completes it
  // in the call that read its head.
  const auto taken = static_cast<std::size_t>(std::min<unsigned long long>(left_, bytes.size()));
  left_ -= taken;
  return left_ == 0 ? finish(taken) : taken;
}

std::size_t RequestParser::feedChunked(std::string_view bytes) {
  // A body of "3", "abc", "0" and an empty line, each ended by CRLF, goes SizeLine, Data (left_ 3
  // to 0), DataCr, DataLf, SizeLine, Trailers, and finishes with 3 + 5 + 3 + 2 = 13 bytes taken.
  // Bytes after that belong to the next request and are not counted.
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    std::string_view rest = bytes.substr(taken);
    switch (chunk_) {
      case Chunk::Data: {
        const auto data =
            static_cast<std::size_t>(std::min<unsigned long long>(left_, rest.size()));
        left_ -= data;
        taken += data;
        if (left_ == 0) chunk_ = Chunk::DataCr;
        continue;
      }
      case Chunk::DataCr:
      case Chunk::DataLf:
        if (rest.front() != (chunk_ == Chunk::DataCr ? '\r' : '\n')) return taken + refuse(400);
        ++taken;
        chunk_ = chunk_ == Chunk::DataCr ? Chunk::DataLf : Chunk::SizeLine;
        continue;
      case Chunk::SizeLine:
      case Chunk::Trailers:
        break;
    }
    const std::size_t newline = rest.find('\n');
    std::string_view part =
        rest.substr(0, newline == std::string_view::npos ? rest.size() : newline);
    // Checked before appending, so line_ stays within the limit however the line is split between
    // calls. Its CR counts towards it.
    if (line_.size() + part.size() > maxChunkLine) return taken + refuse(400);
    line_.append(part);
    taken += part.size();
    // All the bytes given are taken by now, so this ends the loop, and line_ keeps the partial
    // line for the next call.
    if (newline == std::string_view::npos) continue;
    ++taken;
    std::string line = std::exchange(line_, {});
    // Only CRLF ends a line; a CR inside it is refused.
    if (!line.ends_with('\r') || line.find('\r') != line.size() - 1) return taken + refuse(400);
    line.pop_back();
    if (chunk_ == Chunk::SizeLine) {
      std::optional<unsigned long long> size = chunkSize(line);
      if (!size) return taken + refuse(400);
      left_ = *size;
      chunk_ = *size == 0 ? Chunk::Trailers : Chunk::Data;
      continue;
    }
    if (line.empty()) return finish(taken);
    // maxChunkLine bounds one line; this sum bounds all the trailers together. Trailer fields are
    // checked for form, then dropped.
    trailerBytes_ += line.size();
    if (trailerBytes_ > maxHeaderBytes || !fieldLine(line)) return taken + refuse(400);
  }
  return taken;
}

}  // namespace tessellon::http
