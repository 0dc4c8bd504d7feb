#pragma once

// Writes an answer onto a connection's output: the status line, the header
// fields in the order of their names (compared without regard to case, as
// clients of this server have always seen them), and the body, whose pieces
// are queued by reference rather than copied. A body written only as it is
// sent goes out as it comes, as far as the socket takes it without waiting.
//
// Every answer of the server is written here, refusals included, so every
// one carries the same fields besides its own: X-Content-Type-Options:
// nosniff, the configured headers (which replace an answer's own field of
// the same name), and Keep-Alive or Connection: close.

#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/server/connection.h"
#include "platform/server/server_options.h"

namespace tessellon::http {

struct AnswerFraming {
  bool head = false;      // HEAD: the headers of the body, and no body
  bool keepAlive = true;  // the connection carries further requests
};

// Queues the answer; false when the connection must end after it (asked
// for, or a body that did not come out at the length announced).
bool writeResponse(Response response, const AnswerFraming& framing, const ServerOptions& serving,
                   Connection& connection);

// A refusal without a body, after which the connection ends.
std::string refusalText(int status, const ServerOptions& serving);

// The 400 a client gets, in the clear, for plain HTTP sent to the TLS port.
std::string plainHttpOnTlsText(const ServerOptions& serving);

// "OK", "Not Found"; "Unknown" for a status without a phrase here.
std::string_view reasonPhrase(int status);

}  // namespace tessellon::http
