#include "platform/server/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>

#include "platform/log/log.h"
#include "platform/server/listener.h"
#include "platform/server/response_writer.h"
#include "platform/tls/tls_hello.h"

namespace tessellon::http {
namespace {

constexpr std::size_t scratchSize = 64 * 1024;

const std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// The loop's time for TLS handshakes in one round: a flood of them delays
// the other clients by about this much.
constexpr auto handshakeSlice = std::chrono::milliseconds(1);

// After a last answer the connection is closed for writing and what the
// client still sends is dropped for a moment: closed with bytes unread, it
// would be reset, and the client could lose the answer before reading it.
constexpr auto lingerFor = std::chrono::milliseconds(500);
constexpr std::size_t lingerAtMost = 1024 * 1024;

// The client's numeric address, from the bytes taken at accept (4 for IPv4,
// 16 for IPv6); "" when there were none.
std::string numericAddress(const std::string& source) {
  const int family = source.size() == 4 ? AF_INET : source.size() == 16 ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC) return "";
  char text[INET6_ADDRSTRLEN] = {};
  return ::inet_ntop(family, source.data(), text, sizeof text) ? text : "";
}

unsigned eventsFor(IoStatus want) {
  return want == IoStatus::WantWrite ? EPOLLOUT : EPOLLIN;
}

// A non-consuming look at the socket: pipelined request bytes stay unread.
bool peerHasClosed(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) < 0) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Clients the loop may close: those it is reading from with nothing to send,
// and those it is done with.
bool waitingForTheClient(const Connection& connection) {
  if (connection.lingering) return true;
  return connection.stage == Connection::Stage::Loop && !connection.hasOutput() &&
         !connection.closeAfterOutput;
}

// Kept alive between requests, with nothing of the next one yet (or done).
bool idleBetweenRequests(const Connection& connection) {
  if (connection.lingering) return true;
  return connection.answeredOnce && !connection.parser.started() && connection.input().empty();
}

// A body takes as long as a head may, unless it has a limit of its own.
std::chrono::milliseconds bodyTimeout(const ServerOptions& serving) {
  return serving.bodyReadTimeout.count() > 0 ? serving.bodyReadTimeout : serving.headerReadTimeout;
}

}  // namespace

EventLoop::EventLoop(EventLoopOptions options)
    : options_(std::move(options)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeup_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      scrapes_(options_.serving.waitingScrapesPerClient) {}

EventLoop::~EventLoop() {
  stop();
  pool_.stop();
  checker_.stop();
}

void EventLoop::stop() {
  stopping_ = true;
  wake();
}

void EventLoop::wake() {
  if (!wakeup_.valid()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wakeup_.fd(), &one, sizeof one);
}

MaybeError EventLoop::run(int listenFd, const std::string& address) {
  listenFd_ = listenFd;
  address_ = address;
  if (!epoll_.valid() || !wakeup_.valid()) {
    return Error{"cannot create the event loop's epoll and eventfd descriptors"};
  }
  ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);

  epoll_event listenEvent{EPOLLIN, {.ptr = &listenerTag_}};
  epoll_event wakeEvent{EPOLLIN, {.ptr = &wakeupTag_}};
  if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, listenFd_, &listenEvent) != 0 ||
      ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, wakeup_.fd(), &wakeEvent) != 0) {
    return Error{"epoll_ctl: " + systemError(errno)};
  }
  if (MaybeError failed = pool_.start(options_.workers)) return failed;
  if (options_.serving.needsSlowCheck && options_.serving.slowCheck) {
    if (MaybeError failed = checker_.start(1)) return failed;
  }
  scratch_.resize(scratchSize);
  maxConnections_ = connectionCap();
  const auto& serving = options_.serving;
  if (serving.headerReadTimeout.count() > 0 || serving.idleTimeout.count() > 0 ||
      serving.bodyReadTimeout.count() > 0) {
    nextSweep_ = Clock::now();
  }

  epoll_event events[256];
  while (!stopping_) {
    int ready = ::epoll_wait(epoll_.fd(), events, std::size(events), waitTimeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure_ = Error{"epoll_wait: " + systemError(errno)};
      break;
    }
    handshakeSliceEnds_.reset();
    onTimers();
    for (int i = 0; i < ready && !stopping_; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenerTag_) {
        acceptAll();
      } else if (tag == &wakeupTag_) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wakeup_.fd(), &count, sizeof count);
        takeReturned();
      } else {
        auto* connection = static_cast<Connection*>(tag);
        if (!connection->closed) advance(*connection);
      }
    }
    runDeferredHandshakes();
    relieveMemory();
    closed_.clear();
  }
  shutDown();
  return std::exchange(failure_, std::nullopt);
}

void EventLoop::shutDown() {
  {
    std::lock_guard lock(returnsOpen_->mu);
    returnsOpen_->open = false;
  }
  pool_.stop();
  checker_.stop();
  {
    std::lock_guard lock(returnedMu_);
    returned_.clear();
  }
  endShortages(true);
  connections_.clear();
  closed_.clear();
}

int EventLoop::waitTimeout() const {
  std::optional<Clock::time_point> next = scrapes_.nextDeadline();
  auto sooner = [&next](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  if (acceptPaused_) sooner(resumeAt_);
  if (nextSweep_) sooner(*nextSweep_);
  if (auto due = descriptorShortage_.due()) sooner(*due);
  if (auto due = memoryShortage_.due()) sooner(*due);
  if (!lingering_.empty()) sooner(lingering_.front().first);
  if (!handshakes_.empty()) return 0;
  if (!next) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

void EventLoop::onTimers() {
  const Clock::time_point now = Clock::now();
  if (acceptPaused_ && now >= resumeAt_) resumeAccepting();
  // A waiting scrape past its deadline is answered at once, out of turn.
  for (Connection* late : scrapes_.expired(now)) answerOnWorker(*late, false);
  if (nextSweep_ && now >= *nextSweep_) sweep(now);
  endShortages(false);
  while (!lingering_.empty() && lingering_.front().first <= now) {
    auto [connection, serial] = lingering_.front().second;
    lingering_.pop_front();
    auto found = connections_.find(connection);
    if (found != connections_.end() && connection->serial == serial) close(*connection);
  }
}

// Closes the connections that waited for their client longer than asked.
void EventLoop::sweep(Clock::time_point now) {
  const auto& serving = options_.serving;
  std::vector<Connection*> late;
  for (auto& [key, connection] : connections_) {
    if (!waitingForTheClient(*connection)) continue;
    const auto waited = now - connection->waitingSince;
    const bool idle = idleBetweenRequests(*connection);
    const ParseState state = connection->parser.state();
    const auto limit = idle                        ? serving.idleTimeout
                       : state == ParseState::Body ? bodyTimeout(serving)
                                                   : serving.headerReadTimeout;
    const bool reading = state == ParseState::Head || state == ParseState::Body;
    if (limit.count() > 0 && (idle || reading) && waited >= limit) late.push_back(key);
  }
  for (Connection* connection : late) close(*connection);
  std::chrono::milliseconds shortest{0};
  for (auto timeout : {serving.headerReadTimeout, serving.idleTimeout, bodyTimeout(serving)}) {
    if (timeout.count() > 0 && (shortest.count() == 0 || timeout < shortest)) shortest = timeout;
  }
  nextSweep_ =
      now + std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                  std::chrono::milliseconds(1000));
}

// Answers a plain HTTP client on the TLS port in the clear, as far as the
// socket takes it at once. False when the bytes are no HTTP either.
bool EventLoop::refusePlainHttp(Connection& connection) {
  const std::string_view sent = connection.input();
  if (sent.empty() || sent.front() < 'A' || sent.front() > 'Z') return false;
  connection.queue(plainHttpOnTlsText(options_.serving));
  connection.closeAfterOutput = true;
  connection.handshaken = true;  // nothing is to be decrypted: the answer goes out as it is
  return true;
}

void EventLoop::advance(Connection& connection) {
  step(connection);
  if (!connection.closed) place(connection);
}

void EventLoop::place(Connection& connection) {
  eviction_.place(connection);
}

// Takes the connection as far as it can go without waiting: handshake, send
// what is queued, read and parse until a request is whole, then hand it on.
void EventLoop::step(Connection& connection) {
  if (connection.lingering) return dropLingering(connection);
  for (;;) {
    if (connection.awaitingSession()) {
      // Until a hello is in, a TLS client costs no session: only its bytes.
      HelloFraming hello = firstTlsRecord(connection.input());
      if (hello == HelloFraming::NotTls) {
        if (!refusePlainHttp(connection)) return close(connection);
        connection.startTls(SslSession());
        continue;
      }
      if (hello == HelloFraming::Whole) {
        connection.startTls(options_.newSession());
        continue;
      }
      if (connection.peerClosed) return close(connection);
      if (!readMore(connection)) return;
      continue;
    }
    if (!connection.handshaken) {
      if (!handshakeNow(connection)) return;
      IoStatus status = connection.handshake();
      if (status == IoStatus::WantRead || status == IoStatus::WantWrite) {
        return watch(connection, eventsFor(status));
      }
      if (status != IoStatus::Done) return close(connection);
    }
    if (connection.hasOutput()) {
      IoStatus status = connection.flush();
      if (status == IoStatus::WantRead || status == IoStatus::WantWrite) {
        return watch(connection, eventsFor(status));
      }
      if (status != IoStatus::Done) return close(connection);
    }
    if (connection.closeAfterOutput) {
      connection.sayGoodbye();
      if (connection.peerClosed) return close(connection);
      return linger(connection);
    }
    RequestParser& parser = connection.parser;
    const bool begun = parser.started();
    const bool inHead = parser.state() == ParseState::Head;
    const std::size_t fed = parser.feed(connection.input());
    connection.requestBytes += fed;
    connection.consume(fed);
    // The head's time runs from its first byte, the body's from its head.
    if (!begun && parser.started()) connection.waitingSince = Clock::now();
    if (inHead && parser.state() == ParseState::Body) connection.waitingSince = Clock::now();
    switch (parser.state()) {
      case ParseState::Complete:
        return dispatch(connection);
      case ParseState::Refused:
        connection.queue(refusalText(parser.refusal(), options_.serving));
        connection.closeAfterOutput = true;
        continue;
      case ParseState::Body:
        if (parser.awaitsContinue() && !connection.continueSent) {
          connection.queue(continueLine);
          connection.continueSent = true;
          continue;
        }
        break;
      case ParseState::Head:
        break;
    }
    // A request cut off by the end of the stream can never be answered.
    if (connection.peerClosed) return close(connection);
    if (!readMore(connection)) return;
  }
}

bool EventLoop::readMore(Connection& connection) {
  IoStatus status = connection.receive(scratch_.data(), scratch_.size());
  if (status == IoStatus::Done) return true;
  if (status == IoStatus::Closed) {
    connection.peerClosed = true;
    return true;
  }
  if (status == IoStatus::Failed) {
    close(connection);
  } else {
    watch(connection, eventsFor(status));
  }
  return false;
}

// A whole request goes to its lane: the slow check first when its
// credentials need one, then a scrape waits its turn, and anything else is
// answered at once.
void EventLoop::dispatch(Connection& connection) {
  const ServerOptions& serving = options_.serving;
  Request& request = connection.parser.request();
  if (!connection.slowChecked) {
    request.arrival = Clock::now();
    request.clientGone = [fd = connection.fd()] { return peerHasClosed(fd); };
  }
  unwatch(connection);
  const bool slowChecks = serving.needsSlowCheck && (serving.slowCheck || serving.startSlowCheck);
  if (slowChecks && !connection.slowChecked && serving.needsSlowCheck(request)) {
    if (serving.startSlowCheck) {
      auto done = [this, &connection, returns = returnsOpen_] {
        std::lock_guard lock(returns->mu);
        if (returns->open) giveBack(connection);
      };
      if (!serving.startSlowCheck(request, numericAddress(connection.source), std::move(done))) {
        connection.queue(refusalText(503, serving));
        connection.closeAfterOutput = true;
        return advance(connection);
      }
      ++checking_;
      connection.stage = Connection::Stage::Checking;
      place(connection);
      return;
    }
    if (checking_ >= maxWaitingChecks) {
      connection.queue(refusalText(503, options_.serving));
      connection.closeAfterOutput = true;
      return advance(connection);
    }
    ++checking_;
    connection.stage = Connection::Stage::Checking;
    place(connection);
    checker_.submit([this, &connection] {
      options_.serving.slowCheck(connection.parser.request());
      giveBack(connection);
    });
    return;
  }
  if (serving.isScrape && serving.isScrape(request)) {
    std::optional<Clock::time_point> deadline;
    if (serving.scrapeDeadline) deadline = serving.scrapeDeadline(request);
    switch (scrapes_.arrive(&connection, connection.source, deadline)) {
      case ScrapeLane<Connection*>::Arrival::Now:
        return answerOnWorker(connection, true);
      case ScrapeLane<Connection*>::Arrival::Waits:
        connection.stage = Connection::Stage::Parked;
        return place(connection);
      case ScrapeLane<Connection*>::Arrival::Refused:
        // Its address has as many scrapes waiting as it may.
        connection.queue(refusalText(503, serving));
        connection.closeAfterOutput = true;
        return step(connection);
    }
  }
  answerOnWorker(connection, false);
}

void EventLoop::answerOnWorker(Connection& connection, bool inTurn) {
  connection.stage = Connection::Stage::Answered;
  connection.inTurn = inTurn;
  place(connection);
  pool_.submit([this, &connection] {
    answer(connection);
    giveBack(connection);
  });
}

// On a worker: the handler's answer, queued for the loop to send.
void EventLoop::answer(Connection& connection) {
  const Request& request = connection.parser.request();
  Response response;
  try {
    response = options_.handler(request);
  } catch (const std::exception& e) {
    log::error("serving " + request.path + " failed: " + e.what());
    response = plainTextResponse(500, "500 internal server error\n");
  }
  const AnswerFraming framing{.head = request.method == "HEAD",
                              .keepAlive = connection.parser.keepAlive()};
  if (!writeResponse(std::move(response), framing, options_.serving, connection)) {
    connection.closeAfterOutput = true;
  }
}

void EventLoop::giveBack(Connection& connection) {
  {
    std::lock_guard lock(returnedMu_);
    returned_.push_back(&connection);
  }
  wake();
}

void EventLoop::takeReturned() {
  std::vector<Connection*> back;
  {
    std::lock_guard lock(returnedMu_);
    back.swap(returned_);
  }
  for (Connection* connection : back) {
    if (connection->closeWhenBack) {
      if (connection->stage == Connection::Stage::Checking) --checking_;
      const bool inTurn = std::exchange(connection->inTurn, false);
      connection->stage = Connection::Stage::Loop;
      close(*connection);
      if (inTurn) {
        if (std::optional<Connection*> next = scrapes_.finished()) answerOnWorker(**next, true);
      }
      continue;
    }
    if (connection->stage == Connection::Stage::Checking) {
      // Checked, the request lines up again; its outcome is remembered.
      --checking_;
      connection->stage = Connection::Stage::Loop;
      connection->slowChecked = true;
      dispatch(*connection);
      if (!connection->closed) place(*connection);
      continue;
    }
    const bool inTurn = std::exchange(connection->inTurn, false);
    connection->stage = Connection::Stage::Loop;
    connection->parser.reset();
    connection->continueSent = false;
    connection->slowChecked = false;
    connection->answeredOnce = true;
    connection->requestBytes = 0;
    connection->waitingSince = Clock::now();
    advance(*connection);
    if (inTurn) {
      if (std::optional<Connection*> next = scrapes_.finished()) answerOnWorker(**next, true);
    }
  }
}

void EventLoop::linger(Connection& connection) {
  ::shutdown(connection.fd(), SHUT_WR);
  connection.lingering = true;
  lingering_.push_back({Clock::now() + lingerFor, {&connection, connection.serial}});
  dropLingering(connection);
}

// Reads and drops what the client still sends, until it ends its side.
void EventLoop::dropLingering(Connection& connection) {
  std::size_t dropped = 0;
  for (;;) {
    ssize_t n = ::recv(connection.fd(), scratch_.data(), scratch_.size(), 0);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      if (dropped > lingerAtMost) return close(connection);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return watch(connection, EPOLLIN);
    }
    return close(connection);
  }
}

void EventLoop::close(Connection& connection) {
  unwatch(connection);
  auto found = connections_.find(&connection);
  if (found == connections_.end()) return;
  if (connection.stage == Connection::Stage::Parked) scrapes_.leave(&connection);
  eviction_.remove(connection);
  connection.closed = true;
  connection.release();
  closed_.push_back(std::move(found->second));
  connections_.erase(found);
  // A descriptor came free: a paused accept may succeed now.
  resumeAccepting();
}

void EventLoop::watch(Connection& connection, unsigned events) {
  if (connection.watched == events) return;
  epoll_event event{events, {.ptr = &connection}};
  int op = connection.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll_.fd(), op, connection.fd(), &event) != 0) {
    close(connection);
    return;
  }
  connection.watched = events;
}

void EventLoop::unwatch(Connection& connection) {
  if (connection.watched == 0) return;
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, connection.fd(), nullptr);
  connection.watched = 0;
}

}  // namespace tessellon::http

namespace tessellon::http {

// A handshake step runs while the round's slice lasts and none waits before
// it; otherwise it waits, unwatched, for a later round.
bool EventLoop::handshakeNow(Connection& connection) {
  const Clock::time_point now = Clock::now();
  if (!handshakeSliceEnds_) handshakeSliceEnds_ = now + handshakeSlice;
  const bool queued = connection.handshakeDeferred;
  if (!queued && handshakes_.empty() && now < *handshakeSliceEnds_) return true;
  if (queued && now < *handshakeSliceEnds_) return true;
  if (!queued) {
    unwatch(connection);
    connection.handshakeDeferred = true;
    handshakes_.emplace_back(&connection, connection.serial);
  }
  return false;
}

void EventLoop::runDeferredHandshakes() {
  while (!handshakes_.empty() && !stopping_) {
    auto [connection, serial] = handshakes_.front();
    auto found = connections_.find(connection);
    if (found == connections_.end() || connection->serial != serial || connection->closed) {
      handshakes_.pop_front();
      continue;
    }
    if (handshakeSliceEnds_ && Clock::now() >= *handshakeSliceEnds_) return;
    handshakes_.pop_front();
    advance(*connection);
    connection->handshakeDeferred = false;
  }
}

}  // namespace tessellon::http
