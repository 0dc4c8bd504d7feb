#include "platform/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <httplib.h>
#include "platform/http/listener.h"
#include "platform/http/message.h"
#include "platform/http/socket_stream.h"
#include "platform/log/log.h"

namespace tessellon::http {
namespace {

// A non-consuming look at the socket: pipelined request bytes stay unread.
bool peerHasClosed(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) < 0) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Request fromLibrary(const httplib::Request& req, int fd) {
  Request request;
  request.method = req.method;
  request.path = req.path;
  if (std::size_t mark = req.target.find('?'); mark != std::string::npos) {
    request.query = req.target.substr(mark + 1);
  }
  request.accept = req.get_header_value("Accept");
  request.acceptEncoding = req.get_header_value("Accept-Encoding");
  request.headers.assign(req.headers.begin(), req.headers.end());
  request.clientGone = [fd] { return peerHasClosed(fd); };
  return request;
}

// The body goes out through a sized content provider: the library sends such
// a body as it is, where it would compress a plain one on its own.
void toLibrary(Response response, httplib::Response& res) {
  res.status = response.status;
  res.headers.clear();
  res.body.clear();
  for (auto& [name, value] : response.headers) res.set_header(name, value);
  if (response.body.empty()) {
    if (!response.contentType.empty()) res.set_header("Content-Type", response.contentType);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(response.body));
  res.set_content_provider(body->size(), response.contentType,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

// Errors of accept() that pass: the connection went away, or descriptors or
// memory ran out for a moment.
bool transientAcceptError(int errnum) {
  switch (errnum) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EAGAIN:
      return true;
    default:
      return false;
  }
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

void tuneConnection(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Lets the kernel find peers that vanished, so their thread is released.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

}  // namespace

// Reaches the library's request processing so that connections are read and
// written by our own loop rather than its pool of timed, polling workers.
class Server::Impl : private httplib::Server {
 public:
  Impl(http::Handler handler, ServerOptions options)
      : handler_(std::move(handler)), options_(std::move(options)) {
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
            toLibrary(handler_(fromLibrary(req, currentConnection_)), res);
          } catch (const std::exception& e) {
            log::error(std::string("serving ") + req.path + " failed: " + e.what());
            toLibrary(plainTextResponse(500, "500 internal server error\n"), res);
          }
          return HandlerResponse::Handled;
        }));
    // No request count limit on a keep-alive connection; the advertised idle
    // timeout is as long as the header can say without overflow elsewhere.
    set_keep_alive_max_count(std::numeric_limits<int>::max());
    set_keep_alive_timeout(std::numeric_limits<int>::max() / 1000);
  }

  ~Impl() override {
    stop();
    joinAll();
  }

  MaybeError listen(std::string_view address) {
    Result<Listener> opened = listenTcp(address);
    if (!opened.ok()) return opened.error;
    listener_ = std::move(opened.value);
    // The library writes bodies only while it believes itself listening.
    svr_sock_ = listener_.socket.fd();
    return std::nullopt;
  }

  int port() const { return listener_.port; }

  MaybeError run() {
    MaybeError failure = acceptLoop();
    stop();
    joinAll();
    return failure;
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    svr_sock_ = INVALID_SOCKET;
    if (listener_.socket.valid()) ::shutdown(listener_.socket.fd(), SHUT_RDWR);
    for (auto& connection : connections_) {
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }

 private:
  struct Connection {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  MaybeError acceptLoop() {
    if (!listener_.socket.valid()) return Error{"the server is not listening"};
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
      int fd = ::accept4(listener_.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int errnum = errno;
        if (isStopping()) return std::nullopt;
        if (!transientAcceptError(errnum)) {
          return Error{"accept tcp " + listener_.address + ": " + systemError(errnum)};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      }
      pause = std::chrono::milliseconds(5);
      tuneConnection(fd);
      reapFinished();
      start(fd);
    }
  }

  bool isStopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void start(int fd) {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    try {
      connection.thread = std::thread([this, &connection] { serveConnection(connection); });
    } catch (const std::system_error&) {
      // Out of threads: refuse this connection, keep serving the others.
      connections_.pop_back();
      ::close(fd);
    }
  }

  void serveConnection(Connection& connection) {
    SocketStream stream(connection.fd);
    currentConnection_ = connection.fd;
    try {
      for (;;) {
        bool closed = false;
        bool ok = process_request(stream, false, closed, prepareRequest);
        if (!ok || closed) break;
      }
    } catch (...) {
      // A failure inside one request ends its connection, nothing more.
    }
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      fd = std::exchange(connection.fd, -1);
      connection.done = true;
    }
    ::close(fd);
  }

  void reapFinished() {
    std::list<Connection> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections_, it);
        it = next;
      }
    }
    for (auto& connection : finished) connection.thread.join();
  }

  void joinAll() {
    std::list<Connection> all;
    {
      std::lock_guard lock(mu_);
      all.splice(all.end(), connections_);
    }
    for (auto& connection : all) {
      if (connection.thread.joinable()) connection.thread.join();
    }
  }

  const http::Handler handler_;
  const ServerOptions options_;
  Listener listener_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  // The socket of the request the library is handing to the error handler.
  static thread_local int currentConnection_;
};

thread_local int Server::Impl::currentConnection_ = -1;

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
