/*
 * Turns a response into HTTP/1.1 bytes, either queued on a connection or returned as text for
 * refusals. Both ways share the same steps: server fields are added to the answer's own, then the
 * head is sorted and written. The body follows as shared strings, ready-made or produced piece by
 * piece. The result of writeResponse tells whether the connection can serve another request, which
 * a body of the wrong length rules out.
 */
#include "platform/server/response_writer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace tessellon::http {
namespace {

// What a kept-alive connection announces without an idle timeout: no idle or
// count limit.
constexpr std::string_view keepAliveValue = "timeout=2147483, max=2147483647";

// Fewer, larger sends while a body is written: each wakes the reader and
// costs a system call.
constexpr std::size_t sendAtLeast = 256 * 1024;

bool nameBefore(const std::string& a, const std::string& b) {
  // Taken as unsigned char because tolower is undefined for negative values other than EOF, which
  // a plain char above 127 can become.
  return std::ranges::lexicographical_compare(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

using Fields = HeaderFields;

// Drops every earlier field of that name before adding the new one, so the last call for a name
// wins.
void setField(Fields& fields, const std::string& name, const std::string& value) {
  std::erase_if(fields, [&](const auto& field) { return sameHeaderName(field.first, name); });
  fields.emplace_back(name, value);
}

// Never longer than the idle timeout that closes the connection; nothing
// when that is under a second, which the field cannot tell.
std::optional<std::string> keepAliveAnnounced(std::chrono::milliseconds idleTimeout) {
  if (idleTimeout.count() == 0) return std::string(keepAliveValue);
  // Rounded down, so the client gives up first: 2500 ms is announced as timeout=2, and 999 ms
  // becomes 0 and announces nothing.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(idleTimeout).count();
  if (seconds == 0) return std::nullopt;
  return "timeout=" + std::to_string(seconds) + ", max=2147483647";
}

// What the server adds to every answer's own fields.
void addServerFields(Fields& fields, bool keepAlive, const ServerOptions& serving) {
  // The answer's own Connection field goes, since the server decides on closing; a wish to close
  // must therefore be read before this runs.
  std::erase_if(fields,
                [](const auto& field) { return sameHeaderName(field.first, "Connection"); });
  setField(fields, "X-Content-Type-Options", "nosniff");
  if (serving.configuredHeaders) {
    if (const auto configured = serving.configuredHeaders()) {
      // Set after the answer's fields and the nosniff default, so a configured value replaces
      // either.
      for (const auto& [name, value] : *configured) setField(fields, name, value);
    }
  }
  if (!keepAlive) {
    // Only closing needs saying: HTTP/1.1 connections persist by default.
    fields.emplace_back("Connection", "close");
  } else if (auto announced = keepAliveAnnounced(serving.idleTimeout)) {
    fields.emplace_back("Keep-Alive", std::move(*announced));
  }
}

// Takes its own copy of the fields, as sorting reorders them, and appends to the text without
// clearing it.
void appendHead(int status, Fields fields, std::string& out) {
  // Sorted by name, fields of one name kept in the order they were given.
  std::ranges::stable_sort(fields, nameBefore, &Fields::value_type::first);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
}

bool asksToClose(const Response& response) {
  for (const auto& [name, value] : response.headers) {
    if (sameHeaderName(name, "Connection") && value == "close") return true;
  }
  return false;
}

// Sends each piece as it is written, never more than announced; false when
// the body did not come out at its length.
bool streamBody(Response& response, Connection& connection) {
  const std::size_t size = response.streamedSize;
  std::size_t produced = 0;
  std::size_t queuedSinceSend = 0;
  bool ok = true;
  try {
    response.produce([&](std::string&& bytes) {
      // Counted even when the piece is then dropped, so the total logged below is the real one.
      // With 10 bytes announced and two pieces of 6, the first is queued, the second brings the
      // count to 12 and is dropped whole.
      produced += bytes.size();
      if (!ok || bytes.empty()) return;
      if (produced > size) {
        ok = false;
        return;
      }
      queuedSinceSend += bytes.size();
      // Read before the move, which leaves the string's size unspecified.
      const std::size_t length = bytes.size();
      connection.queueShared(std::make_shared<const std::string>(std::move(bytes)), 0, length);
      if (queuedSinceSend >= sendAtLeast) {
        queuedSinceSend = 0;
        // Whatever is queued after the last flush stays queued when this function returns.
        connection.flush();
      }
    });
  } catch (const std::exception& e) {
    // The head with its status and length is already queued, so the failure can no longer become
    // an error answer; returning false gives up the connection's reuse instead.
    log::error(std::string("writing an answer failed: ") + e.what());
    return false;
  }
  // A short body would leave the client taking the next answer's first bytes for the rest of this
  // one.
  if (produced != size) {
    log::error("an answer of " + std::to_string(size) + " bytes announced came out " +
               std::to_string(produced) + " bytes long; the connection is closed");
    return false;
  }
  return ok;
}

// Moves the strings out of the response, so a large body is not copied. The body goes first, then
// the pieces in order; empty ones queue nothing.
void queueBody(Response& response, Connection& connection) {
  auto queue = [&connection](std::string& text) {
    if (text.empty()) return;
    const std::size_t length = text.size();
    connection.queueShared(std::make_shared<const std::string>(std::move(text)), 0, length);
  };
  queue(response.body);
  for (std::string& piece : response.pieces) queue(piece);
}

}  // namespace

bool writeResponse(Response response, const AnswerFraming& framing, const ServerOptions& serving,
                   Connection& connection) {
  // Needs the response's headers, so it comes before they are moved out below.
  const bool keepAlive = framing.keepAlive && !asksToClose(response);
  // Measured while the body is still in place, because queueing moves it away.
  const std::size_t size = response.bodySize();
  Fields fields = std::move(response.headers);
  if (!response.contentType.empty()) fields.emplace_back("Content-Type", response.contentType);
  fields.emplace_back("Content-Length", std::to_string(size));
  addServerFields(fields, keepAlive, serving);
  if (framing.head) fields.emplace_back("Accept-Ranges", "bytes");
  std::string head;
  appendHead(response.status, std::move(fields), head);
  connection.queue(head);
  // A head-only answer still announces the full body's length but queues none of it, and the body
  // is never produced.
  if (framing.head) return keepAlive;
  // The body must stand left of the &&: the other way round, an answer on a closing connection
  // would skip its body.
  if (response.produce) return streamBody(response, connection) && keepAlive;
  queueBody(response, connection);
  return keepAlive;
}

// Returns the text instead of queueing it, with no body and always announcing the close.
std::string refusalText(int status, const ServerOptions& serving) {
  Fields fields{{"Content-Length", "0"}};
  addServerFields(fields, false, serving);
  std::string text;
  appendHead(status, std::move(fields), text);
  return text;
}

std::string plainHttpOnTlsText(const ServerOptions& serving) {
  const std::string_view body = "Client sent an HTTP request to an HTTPS server.\n";
  // The length counts the final newline too, 48 bytes here, and must match the body appended after
  // the head.
  Fields fields{{"Content-Length", std::to_string(body.size())},
                {"Content-Type", "text/plain; charset=utf-8"}};
  addServerFields(fields, false, serving);
  std::string text;
  appendHead(400, std::move(fields), text);
  text += body;
  return text;
}

// The views point at string literals, so they stay valid for good. A status not listed still gets
// a well-formed status line: 418 gives "HTTP/1.1 418 Unknown".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace tessellon::http
