#pragma once

// The thread that owns the listening socket and every connection not being
// answered: idle keep-alive connections, requests still arriving, TLS
// handshakes in progress, scrapes waiting their turn. None of them costs a
// thread. The loop parses each request whole; a parsed request goes to a
// small pool of workers (scrapes one at a time, client addresses taking
// turns), and comes back with its answer queued, which the loop then sends.
// A worker never reads from a client. Nothing is closed for being slow or
// idle unless a timeout is asked for, or descriptors or the connections'
// memory run short: then the connections that do least, or hold most, make
// room (see eviction.h). TLS handshakes get a slice of each round, so a flood
// of them delays nothing else by more than that slice.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/server/connection.h"
#include "platform/server/eviction.h"
#include "platform/server/scrape_lane.h"
#include "platform/server/server_options.h"
#include "platform/server/socket.h"
#include "platform/server/worker_pool.h"

namespace tessellon::http {

struct EventLoopOptions {
  // Answers a parsed request, on a worker thread.
  Handler handler;
  // The TLS session of a new connection, asked for once the client's hello
  // is in; absent for plain HTTP. A null session refuses the connection.
  std::function<SslSession()> newSession;
  ServerOptions serving;
  std::size_t workers = 8;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Requests waiting for their slow check at most; more are refused.
  static constexpr std::size_t maxWaitingChecks = 1024;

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
  // The connections taken at most: what the descriptors and the memory
  // ceiling leave room for.
  std::size_t connectionCap() const;
  void acceptAll();
  bool makeRoom();
  void relieveMemory();
  bool overMemory() const;
  void endShortages(bool force);
  void pauseAccepting();
  void resumeAccepting();
  int waitTimeout() const;
  void onTimers();
  void sweep(Clock::time_point now);
  // Takes the connection as far as it goes without waiting, then ranks it.
  void advance(Connection& connection);
  void step(Connection& connection);
  // False when the handshake must wait for the next round's slice.
  bool handshakeNow(Connection& connection);
  void runDeferredHandshakes();
  void place(Connection& connection);
  bool refusePlainHttp(Connection& connection);
  // Reads what the client sent; false when that parked or closed the connection.
  bool readMore(Connection& connection);
  void dispatch(Connection& connection);
  void answerOnWorker(Connection& connection, bool inTurn);
  void answer(Connection& connection);
  void takeReturned();
  void giveBack(Connection& connection);
  void linger(Connection& connection);
  void dropLingering(Connection& connection);
  void close(Connection& connection);
  void watch(Connection& connection, unsigned events);
  void unwatch(Connection& connection);
  void wake();
  void shutDown();

  // Tags of the two descriptors that are not connections.
  static inline char listenerTag_ = 0;
  static inline char wakeupTag_ = 0;

  const EventLoopOptions options_;
  const Socket epoll_;
  const Socket wakeup_;  // an eventfd: stop() and the workers call on the loop
  int listenFd_ = -1;
  std::string address_;
  MaybeError failure_;
  std::atomic<bool> stopping_{false};

  // Loop thread only.
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
  // Closed during one round of events, freed after it: a later event of the
  // same round may still name them.
  std::vector<std::unique_ptr<Connection>> closed_;
  bool acceptPaused_ = false;
  Clock::time_point resumeAt_;
  std::chrono::milliseconds pause_{5};
  std::vector<char> scratch_;
  std::size_t maxConnections_ = 0;
  ScrapeLane<Connection*> scrapes_;
  Eviction eviction_;
  std::size_t checking_ = 0;
  std::optional<Clock::time_point> nextSweep_;
  // Connections ended after their last answer, until their client has read
  // it: oldest first, by serial.
  std::deque<std::pair<Clock::time_point, std::pair<Connection*, std::uint64_t>>> lingering_;
  std::uint64_t nextSerial_ = 0;
  ShortageLog descriptorShortage_;
  ShortageLog memoryShortage_;
  // TLS handshakes waiting for their slice, by serial; and the slice's end.
  std::deque<std::pair<Connection*, std::uint64_t>> handshakes_;
  std::optional<Clock::time_point> handshakeSliceEnds_;

  // Connections workers have finished with.
  std::mutex returnedMu_;
  std::vector<Connection*> returned_;

  WorkerPool pool_;
  WorkerPool checker_;  // one thread: slow checks run one at a time
  // Slow checks run outside the server give their connection back through
  // this, which outlives the loop: once it has shut down, nothing comes back.
  struct ReturnsOpen {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<ReturnsOpen> returnsOpen_ = std::make_shared<ReturnsOpen>();
};

}  // namespace tessellon::http
