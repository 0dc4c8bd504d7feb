/*
 * Ties the listening socket, the TLS sessions and the event loop into one server. listen() must
 * succeed before run(), which then serves until stop() is called or accepting fails for good;
 * serve() does the whole sequence in one call. Where a Router is given, only a reference to it is
 * kept, so it must outlive the serving.
 */
#include "platform/server/server.h"

#include <string>

#include "platform/server/event_loop.h"
#include "platform/server/listener.h"
#include "platform/tls/tls_sessions.h"

namespace tessellon::http {

class Server::Impl {
 public:
  Impl(http::Handler handler, ServerOptions options)
      : tlsSettings_(options.tls),
        loop_({.handler = std::move(handler),
               .newSession = sessionMaker(),
               .serving = std::move(options),
               .workers = workers}) {}

  ~Impl() { stop(); }

  MaybeError listen(std::string_view address) {
    if (tlsSettings_) {
      // The TLS settings are opened before the port, so bad ones fail without a socket being
      // bound.
      auto sessions = TlsSessions::open(*tlsSettings_);
      if (!sessions.ok()) return sessions.error;
      tls_ = std::move(sessions.value);
    }
    Result<Listener> opened = listenTcp(address);
    if (!opened.ok()) return opened.error;
    listener_ = std::move(opened.value);
    return std::nullopt;
  }

  int port() const { return listener_.port; }

  MaybeError run() {
    if (!listener_.socket.valid()) return Error{"the server is not listening"};
    return loop_.run(listener_.socket.fd(), listener_.address);
  }

  void stop() { loop_.stop(); }

 private:
  // Scrapes take one worker at a time; the others answer everything else
  // beside it.
  static constexpr std::size_t workers = 8;

  // Absent for plain HTTP; with TLS, a connection gets no session (and is
  // refused) until listen() has built the context.
  std::function<SslSession()> sessionMaker() {
    if (!tlsSettings_) return {};
    // tls_ is looked at on each call, because it is still null when the loop is given this
    // function.
    return [this] { return tls_ ? tls_->newSession() : SslSession(); };
  }

  // The order of these members matters: sessionMaker() reads tlsSettings_ while loop_ is being
  // constructed, and loop_, declared last, is destroyed before the socket and the TLS sessions it
  // uses.
  const std::optional<TlsSettings> tlsSettings_;
  Listener listener_;
  std::unique_ptr<TlsSessions> tls_;  // used by the loop thread only, once listening
  EventLoop loop_;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}
Server::Server(const Router& router)
    : Server([&router](const Request& request) { return router.serve(request); }) {}
// Defaulted here, where Impl is a complete type: unique_ptr cannot delete an incomplete one.
Server::~Server() = default;

MaybeError Server::listen(std::string_view address) {
  return impl_->listen(address);
}
int Server::port() const {
  return impl_->port();
}
MaybeError Server::run() {
  return impl_->run();
}
void Server::stop() {
  impl_->stop();
}

MaybeError serve(std::string_view listenAddress, Handler handler, ServerOptions options) {
  Server server(std::move(handler), std::move(options));
  if (MaybeError failed = server.listen(listenAddress)) return failed;
  return server.run();
}

MaybeError serve(std::string_view listenAddress, const Router& router, ServerOptions options) {
  return serve(
      listenAddress, [&router](const Request& request) { return router.serve(request); },
      std::move(options));
}

}  // namespace tessellon::http
