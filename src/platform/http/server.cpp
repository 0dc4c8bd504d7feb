#include "platform/http/server.h"

#include <poll.h>

#include <exception>
#include <limits>
#include <string>

#include <httplib.h>
#include "platform/http/connection.h"
#include "platform/http/connection_stream.h"
#include "platform/http/event_loop.h"
#include "platform/http/listener.h"
#include "platform/http/message.h"
#include "platform/http/tls_sessions.h"
#include "platform/log/log.h"

namespace tessellon::http {
namespace {

// A non-consuming look at the socket: pipelined request bytes stay unread.
bool peerHasClosed(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) < 0) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Request fromLibrary(const httplib::Request& req, const Connection& connection) {
  Request request;
  request.method = req.method;
  request.path = req.path;
  if (std::size_t mark = req.target.find('?'); mark != std::string::npos) {
    request.query = req.target.substr(mark + 1);
  }
  request.accept = req.get_header_value("Accept");
  request.acceptEncoding = req.get_header_value("Accept-Encoding");
  request.headers.assign(req.headers.begin(), req.headers.end());
  request.arrival = connection.arrival;
  // For TLS too: the raw socket shows the client's end of the stream.
  request.clientGone = [fd = connection.fd()] { return peerHasClosed(fd); };
  return request;
}

// A body written as it is sent: each piece, lent to the stream as it comes,
// is sent at once as far as the socket takes it without waiting, and given
// back once sent. A body that does not come out at the length announced
// ends the connection rather than the framing of the next answer.
void streamToLibrary(Response response, httplib::Response& res, ConnectionStream& stream) {
  const std::size_t size = response.streamedSize;
  res.set_content_provider(size, response.contentType,
                           [produce = std::move(response.produce), size, &stream](
                               size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset != 0)
                               return false;  // written whole at the first call, or not at all
                             std::size_t produced = 0;
                             std::size_t written = 0;
                             bool ok = true;
                             produce([&](std::string&& bytes) {
                               produced += bytes.size();
                               if (!ok || bytes.empty()) return;
                               if (produced > size) {
                                 ok = false;
                                 return;
                               }
                               auto piece = std::make_shared<const std::string>(std::move(bytes));
                               stream.lend(std::make_shared<const LentPieces>(LentPieces{piece}));
                               ok = sink.write(piece->data(), piece->size());
                               stream.lend(nullptr);
                               written += piece->size();
                               stream.sendQueued();
                             });
                             if (produced != size) {
                               log::error("an answer of " + std::to_string(size) +
                                          " bytes announced came out " + std::to_string(produced) +
                                          " bytes long; the connection is closed");
                               return false;
                             }
                             return ok && written == size;
                           });
}

// The body goes out through a sized content provider: the library sends such
// a body as it is, where it would compress a plain one on its own. Its pieces
// are lent to the stream, which queues them without a copy.
void toLibrary(Response response, httplib::Response& res, ConnectionStream& stream) {
  res.status = response.status;
  res.headers.clear();
  res.body.clear();
  for (auto& [name, value] : response.headers) res.set_header(name, value);
  if (response.produce) return streamToLibrary(std::move(response), res, stream);
  const std::size_t size = response.bodySize();
  if (size == 0) {
    if (!response.contentType.empty()) res.set_header("Content-Type", response.contentType);
    return;
  }
  auto pieces = std::make_shared<LentPieces>();
  if (!response.body.empty()) {
    pieces->push_back(std::make_shared<const std::string>(std::move(response.body)));
  }
  for (std::string& piece : response.pieces) {
    if (!piece.empty()) pieces->push_back(std::make_shared<const std::string>(std::move(piece)));
  }
  stream.lend(pieces);
  // Asked for the bytes from an offset on, it writes the rest of the piece
  // that holds it; the library asks again until the body is whole.
  res.set_content_provider(size, response.contentType,
                           [pieces](size_t offset, size_t, httplib::DataSink& sink) {
                             for (const auto& piece : *pieces) {
                               if (offset < piece->size()) {
                                 return sink.write(piece->data() + offset, piece->size() - offset);
                               }
                               offset -= piece->size();
                             }
                             return false;
                           });
}

// Runs once the headers are read, before the body. A request without
// Content-Length or Transfer-Encoding has no body, but the library would read
// one of these methods' bodies up to the end of the stream and hang the
// connection. Ranges are not offered: a metrics answer is always whole.
void prepareRequest(httplib::Request& req) {
  const bool bodyExpected =
      req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "PRI";
  if (bodyExpected && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    req.set_header("Content-Length", "0");
  }
  req.ranges.clear();
}

}  // namespace

// What a worker is answering: the library hands the handler only the parsed
// request, so the rest is found here.
struct Serving {
  Connection* connection = nullptr;
  ConnectionStream* stream = nullptr;
};
thread_local Serving* serving = nullptr;

// Reaches the library's request processing, so that requests are parsed and
// answered by our workers over the bytes our event loop buffered, rather than
// by its pool of timed, polling workers.
class Server::Impl : private httplib::Server {
 public:
  Impl(http::Handler handler, ServerOptions options)
      : handler_(std::move(handler)),
        options_(std::move(options)),
        loop_({.answer = [this](Connection& connection) { answer(connection); },
               .newSession = sessionMaker(),
               .workers = workers}) {
    // Nothing is registered with the library, so every request it parses
    // ends as its 404 without a body; that is where we answer it. Its own
    // refusals (bad request line, oversized payload) keep their status.
    set_error_handler(
        HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
          if (res.status != 404 || !res.body.empty() || res.content_length_ != 0) {
            return HandlerResponse::Unhandled;
          }
          // The library calls this outside its own guard, so a failure while
          // answering would otherwise drop the connection without a word.
          try {
            toLibrary(handler_(fromLibrary(req, *serving->connection)), res, *serving->stream);
          } catch (const std::exception& e) {
            log::error(std::string("serving ") + req.path + " failed: " + e.what());
            toLibrary(plainTextResponse(500, "500 internal server error\n"), res, *serving->stream);
          }
          return HandlerResponse::Handled;
        }));
    // No request count limit on a keep-alive connection; the advertised idle
    // timeout is as long as the header can say without overflow elsewhere.
    set_keep_alive_max_count(std::numeric_limits<int>::max());
    set_keep_alive_timeout(std::numeric_limits<int>::max() / 1000);
  }

  ~Impl() override { stop(); }

  MaybeError listen(std::string_view address) {
    if (options_.tls) {
      auto sessions = TlsSessions::open(*options_.tls);
      if (!sessions.ok()) return sessions.error;
      tls_ = std::move(sessions.value);
    }
    Result<Listener> opened = listenTcp(address);
    if (!opened.ok()) return opened.error;
    listener_ = std::move(opened.value);
    // The library writes bodies only while it believes itself listening.
    svr_sock_ = listener_.socket.fd();
    return std::nullopt;
  }

  int port() const { return listener_.port; }

  MaybeError run() {
    if (!listener_.socket.valid()) return Error{"the server is not listening"};
    return loop_.run(listener_.socket.fd(), listener_.address);
  }

  void stop() {
    svr_sock_ = INVALID_SOCKET;
    loop_.stop();
  }

 private:
  // A scrape's cycle is serialised by the collector anyway; a few workers
  // keep the other paths answered beside one.
  static constexpr std::size_t workers = 8;

  // Absent for plain HTTP; with TLS, a connection gets no session (and is
  // refused) until listen() has built the context.
  std::function<SslSession()> sessionMaker() {
    if (!options_.tls) return {};
    return [this] { return tls_ ? tls_->newSession() : SslSession(); };
  }

  // On a worker: parses and answers the request the loop buffered.
  void answer(Connection& connection) {
    ConnectionStream stream(connection);
    Serving current{&connection, &stream};
    serving = &current;
    const std::size_t buffered = connection.input().size();
    bool closed = false;
    bool ok = false;
    try {
      ok = process_request(stream, false, closed, [&connection](httplib::Request& req) {
        prepareRequest(req);
        // The loop has invited the body already; the library must not again.
        if (connection.continueSent) req.headers.erase("Expect");
      });
    } catch (...) {
      // A failure inside one request ends its connection, nothing more.
    }
    serving = nullptr;
    // A client that sent all it will and left bytes no request can be made
    // of is done with.
    const bool stuck = connection.peerClosed && connection.input().size() == buffered;
    if (!ok || closed || stuck) connection.closeAfterOutput = true;
  }

  const http::Handler handler_;
  const ServerOptions options_;
  Listener listener_;
  std::unique_ptr<TlsSessions> tls_;  // used by the loop thread only, once listening
  EventLoop loop_;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}
Server::Server(const Router& router)
    : Server([&router](const Request& request) { return router.serve(request); }) {}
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

MaybeError serve(std::string_view listenAddress, const Router& router) {
  return serve(listenAddress, [&router](const Request& request) { return router.serve(request); });
}

}  // namespace tessellon::http
