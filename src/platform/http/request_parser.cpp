/*
 * Runs a state machine that takes one request off a connection's bytes: the head is scanned in
 * place until its empty line, then the body is counted and dropped. feedHead() checks the request
 * line as soon as it is whole, hands the finished head to readHead() and passes what follows
 * straight to the body functions. Every refusal goes through refuse() and every completion through
 * finish(), after which feed() consumes nothing until reset(). The caller must present unconsumed
 * bytes again from the first one, because the saved offsets count from there.
 */
#include "platform/http/request_parser.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "platform/http/field_syntax.h"
#include "platform/http/target.h"

namespace tessellon::http {
namespace {

// The methods served; other tokens are answered 501.
constexpr std::array knownMethods{"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// A chunk-size line with its extensions, or one trailer field line.
constexpr std::size_t maxChunkLine = 8 * 1024;

// "HTTP/" DIGIT "." DIGIT.
bool isVersionSyntax(std::string_view version) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
         version[6] == '.' && digit(version[7]);
}

}  // namespace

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

// Returns 0 so that a caller can write taken + refuse(400): the bytes already dropped are still
// reported as consumed.
std::size_t RequestParser::refuse(int status) {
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
    // A lone CR may be the first half of another empty line, so it is left unconsumed until its
    // next byte comes. Once started_ is set, the request line begins at offset 0.
    if (bytes.empty() || bytes == "\r") return skipped;
    started_ = true;
  }
  std::size_t i = scanned_;
  for (; i < bytes.size(); ++i) {
    if (i >= maxHeaderBytes) return refuse(431);
    const char c = bytes[i];
    if (c == '\n' || c == '\0') return refuse(400);
    if (c != '\r') continue;
    // The CR is the last byte so far; scanned_ stays on it, and the next call looks at it again
    // together with its successor.
    if (i + 1 == bytes.size()) break;
    if (bytes[i + 1] != '\n') return refuse(400);
    std::string_view line = bytes.substr(lineStart_, i - lineStart_);
    if (line.empty()) {
      readHead(bytes.substr(0, i + 2));
      if (state_ == ParseState::Refused) return 0;
      // feedBody() runs even with no bytes left over, which completes a request without a body in
      // the same call.
      return skipped + i + 2 + feedBody(bytes.substr(i + 2));
    }
    // A bad request line is refused without waiting for the fields, and so
    // is a field too many.
    if (requestLineRead_ && ++fields_ > limits_.maxHeaderFields) return refuse(431);
    if (!requestLineRead_) {
      if (const int refusal = readRequestLine(line)) return refuse(refusal);
    }
    requestLineRead_ = true;
    // "GET / HTTP/1.1" has its CR at 14, so the next line starts at 16; the extra ++i steps over
    // the LF, which would otherwise be refused as a bare one.
    lineStart_ = i + 2;
    ++i;
  }
  scanned_ = i;
  return skipped;
}

int RequestParser::readRequestLine(std::string_view line) {
  const std::size_t firstSpace = line.find(' ');
  // A missing first space is npos, and npos + 1 wraps to 0, so this search is still well defined.
  // A third space ends up in the version and fails its syntax check.
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return 400;
  std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = line.substr(secondSpace + 1);
  if (!isToken(method) || !isVersionSyntax(version)) return 400;
  // Visible characters only; a fragment is never sent to a server.
  if (target.empty() || !std::ranges::all_of(target, [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '#';
      })) {
    return 400;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
  if (std::ranges::find(knownMethods, method) == knownMethods.end()) return 501;
  std::optional<RequestTarget> read = readTarget(target);
  if (!read) return 400;
  request_.method = std::string(method);
  request_.path = std::move(read->path);
  request_.query = std::move(read->query);
  http11_ = version == "HTTP/1.1";
  keepAlive_ = http11_;
  return 0;
}

void RequestParser::readHead(std::string_view head) {
  // The request line was read as it arrived; the fields follow it.
  std::size_t at = head.find("\r\n") + 2;
  // The last two bytes are the CRLF of the empty line, so the loop stops before them: "GET /
  // HTTP/1.1" without fields makes a head of 18 bytes with at = 16, and no field is read.
  while (at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    auto field = fieldLine(line);
    if (!field) {
      refuse(400);
      return;
    }
    request_.headers.emplace_back(std::string(field->first), std::string(field->second));
  }
  request_.accept = request_.header("Accept");
  request_.acceptEncoding = request_.header("Accept-Encoding");
  // Framing is judged first, so its 413 or 501 wins over the 400 of a bad Host. Either function
  // has already called refuse() when it returns false, and Body is set only when both pass.
  if (!readFraming() || !readHost()) return;
  state_ = ParseState::Body;
}

// HTTP/1.1 asks for exactly one Host, and any Host must name one.
bool RequestParser::readHost() {
  std::size_t hosts = 0;
  for (const auto& [name, value] : request_.headers) {
    if (!sameHeaderName(name, "Host")) continue;
    if (++hosts > 1 || !isHostValue(value)) {
      refuse(400);
      return false;
    }
  }
  if (hosts == 0 && http11_) {
    refuse(400);
    return false;
  }
  return true;
}

// How the body is framed, and whether the connection goes on after it.
bool RequestParser::readFraming() {
  std::optional<unsigned long long> length;
  std::vector<std::string_view> codings;
  const bool http10 = !http11_;
  for (const auto& [name, value] : request_.headers) {
    if (sameHeaderName(name, "Content-Length")) {
      std::optional<unsigned long long> stated = decimalLength(value);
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
      // Several Transfer-Encoding fields count as one list, so "chunked" in two fields makes two
      // codings and is refused below. The views point into request_.headers, which must not change
      // meanwhile.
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
    // Refused before the client sends it, and before a "100 Continue".
    if (left_ > limits_.maxBodyBytes) {
      refuse(413);
      return false;
    }
    if (left_ == 0) continueAsked_ = false;
  }
  return true;
}

std::size_t RequestParser::feedBody(std::string_view bytes) {
  if (chunked_) return feedChunked(bytes);
  const auto taken = static_cast<std::size_t>(std::min<unsigned long long>(left_, bytes.size()));
  left_ -= taken;
  return left_ == 0 ? finish(taken) : taken;
}

// Unlike the head, body bytes are consumed as they come: an incomplete size or trailer line is
// kept in line_, and chunk_ remembers the place between calls. "5\r\nhello\r\n0\r\n\r\n" goes
// through SizeLine, Data, DataCr, DataLf, SizeLine and Trailers and finishes after 15 bytes; what
// follows is left for the next request.
std::size_t RequestParser::feedChunked(std::string_view bytes) {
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
    if (line_.size() + part.size() > maxChunkLine) return taken + refuse(400);
    line_.append(part);
    taken += part.size();
    if (newline == std::string_view::npos) continue;
    ++taken;
    std::string line = std::exchange(line_, {});
    // Only CRLF ends a line; a CR inside it is refused.
    if (!line.ends_with('\r') || line.find('\r') != line.size() - 1) return taken + refuse(400);
    line.pop_back();
    if (chunk_ == Chunk::SizeLine) {
      std::optional<unsigned long long> size = chunkSize(line);
      if (!size) return taken + refuse(400);
      // The size is compared with what is left, as adding a huge one first could wrap around;
      // chunkedBytes_ never exceeds the limit, so the subtraction cannot. With 10 bytes allowed
      // and 8 counted, a chunk of 3 is refused before its data comes.
      if (*size > limits_.maxBodyBytes - chunkedBytes_) return taken + refuse(413);
      chunkedBytes_ += *size;
      left_ = *size;
      chunk_ = *size == 0 ? Chunk::Trailers : Chunk::Data;
      continue;
    }
    if (line.empty()) return finish(taken);
    // Trailer fields are checked and dropped, not added to the request. Their total is bounded
    // here because maxChunkLine limits only a single line.
    trailerBytes_ += line.size();
    if (trailerBytes_ > maxHeaderBytes || !fieldLine(line)) return taken + refuse(400);
  }
  return taken;
}

}  // namespace tessellon::http
