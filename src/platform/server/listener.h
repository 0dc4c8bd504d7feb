#pragma once

// Opening the listening socket of a host:port address. Errors read like
// "listen tcp 0.0.0.0:9297: bind: address already in use".

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/server/socket.h"

namespace tessellon::http {

struct Listener {
  Socket socket;
  std::string address;  // as bound: ":9297", "127.0.0.1:9297", "[::1]:9297"
  int port = 0;         // the port bound, also when port 0 was asked for
};

// Host empty or "0.0.0.0": every IPv4 interface; "[::1]:9297": IPv6. A host
// name is resolved and its first address (IPv4 preferred) bound.
Result<Listener> listenTcp(std::string_view address);

// A system error's text in lower case: "address already in use".
std::string systemError(int errnum);

}  // namespace tessellon::http
