#pragma once

// The HTTP server: every request, whatever its path or method, goes through
// the router. Connections wait in one event loop while idle, still sending or
// waiting their turn, and take a thread from a small pool only while their
// parsed request is answered; by default there is no read, write or idle
// time limit, so idle keep-alive connections and clients that stall
// mid-request cost neither a thread nor another client's answer.

#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/server/server_options.h"

namespace tessellon::http {

class Server {
 public:
  // Every request, whatever its path or method, goes to the handler.
  explicit Server(Handler handler, ServerOptions options = {});
  // The router must outlive the server.
  explicit Server(const Router& router);
  ~Server();  // stops and waits for the requests being answered
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address (host:port), see listenTcp; with TLS, also
  // builds the first context, whose error it returns.
  MaybeError listen(std::string_view address);
  int port() const;

  // Accepts and serves connections until stop() (no error) or until
  // accepting fails for good (the error).
  MaybeError run();

  // Safe from any thread: ends run() and closes every connection.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on the address and serves the handler until that fails; returns why.
MaybeError serve(std::string_view listenAddress, Handler handler, ServerOptions options = {});
// The same over a router, which must outlive the call.
MaybeError serve(std::string_view listenAddress, const Router& router, ServerOptions options = {});

}  // namespace tessellon::http
