#pragma once

// The thread that owns the listening socket and every connection not being
// answered: idle keep-alive connections, requests still arriving, TLS
// handshakes in progress. None of them costs a thread; a connection whose
// request is whole goes to a small pool of workers, and comes back with its
// answer queued, which the loop then sends. Nothing is ever closed for being
// slow or idle.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/http/connection.h"
#include "platform/http/socket.h"
#include "platform/http/worker_pool.h"

namespace tessellon::http {

struct EventLoopOptions {
  // Answers the request buffered in the connection, on a worker thread.
  std::function<void(Connection&)> answer;
  // The TLS session of a new connection, asked for once the client's hello
  // is in; absent for plain HTTP. A null session refuses the connection.
  std::function<SslSession()> newSession;
  std::size_t workers = 8;
};

class EventLoop {
 public:
  explicit EventLoop(EventLoopOptions options);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves the listening socket (not owned; `address` names it in errors)
  // until stop(), or until accepting fails for good (the error).
  MaybeError run(int listenFd, const std::string& address);
  // Safe from any thread, also before run().
  void stop();

 private:
  void acceptAll();
  void pauseAccepting();
  void resumeAccepting();
  int waitTimeout() const;
  void advance(Connection& connection);
  // Reads what the client sent; false when that parked or closed the connection.
  bool readMore(Connection& connection);
  void dispatch(Connection& connection);
  void startDrain(Connection& connection);
  // Drops what has arrived of a body too large to hold.
  BodyDrain::State drainArrived(Connection& connection);
  void takeReturned();
  void giveBack(Connection& connection);
  void close(Connection& connection);
  void watch(Connection& connection, unsigned events);
  void unwatch(Connection& connection);
  void wake();
  void shutDown();

  const EventLoopOptions options_;
  const Socket epoll_;
  const Socket wakeup_;  // an eventfd: stop() and the workers call on the loop
  int listenFd_ = -1;
  std::string address_;
  MaybeError failure_;
  std::atomic<bool> stopping_{false};

  // Loop thread only.
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
  bool acceptPaused_ = false;
  std::chrono::steady_clock::time_point resumeAt_;
  std::chrono::milliseconds pause_{5};
  std::vector<char> scratch_;

  // Connections workers have finished with.
  std::mutex returnedMu_;
  std::vector<Connection*> returned_;

  WorkerPool pool_;
};

}  // namespace tessellon::http
