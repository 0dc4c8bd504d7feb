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

// Tags of the two descriptors that are not connections.
char listenerTag;
char wakeupTag;

constexpr std::size_t scratchSize = 64 * 1024;
constexpr int acceptsPerWake = 64;
constexpr auto longestPause = std::chrono::milliseconds(1000);

const std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// A descriptor shortage is told once per episode: when no connection has
// had to be closed for this long, or after the longest episode.
constexpr auto episodeQuiet = std::chrono::seconds(1);
constexpr auto longestEpisode = std::chrono::seconds(60);

// After a last answer the connection is closed for writing and what the
// client still sends is dropped for a moment: closed with bytes unread, it
// would be reset, and the client could lose the answer before reading it.
constexpr auto lingerFor = std::chrono::milliseconds(500);
constexpr std::size_t lingerAtMost = 1024 * 1024;

// Descriptors or memory ran out for a moment: accepting again at once would
// fail the same way.
bool shortOfResources(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// The client's numeric address, "" when the socket no longer has one.
std::string peerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes =
      address.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return "";
  return ::inet_ntop(address.ss_family, bytes, text, sizeof text) ? text : "";
}

// The connection went away before it was taken, or the network stumbled.
bool passingAcceptError(int errnum) {
  switch (errnum) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EHOSTDOWN:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

void tuneConnection(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Lets the kernel find peers that vanished, so their connection is released.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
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

std::size_t clientDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // Under a very low limit half still goes to the exporter itself.
  return soft > 2 * EventLoop::descriptorReserve ? soft - EventLoop::descriptorReserve
                                                 : std::max<std::size_t>(soft / 2, 1);
}

}  // namespace

EventLoop::EventLoop(EventLoopOptions options)
    : options_(std::move(options)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeup_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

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

  epoll_event listenEvent{EPOLLIN, {.ptr = &listenerTag}};
  epoll_event wakeEvent{EPOLLIN, {.ptr = &wakeupTag}};
  if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, listenFd_, &listenEvent) != 0 ||
      ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, wakeup_.fd(), &wakeEvent) != 0) {
    return Error{"epoll_ctl: " + systemError(errno)};
  }
  if (MaybeError failed = pool_.start(options_.workers)) return failed;
  if (options_.serving.needsSlowCheck && options_.serving.slowCheck) {
    if (MaybeError failed = checker_.start(1)) return failed;
  }
  scratch_.resize(scratchSize);
  maxConnections_ = clientDescriptorLimit();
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
    onTimers();
    for (int i = 0; i < ready && !stopping_; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenerTag) {
        acceptAll();
      } else if (tag == &wakeupTag) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wakeup_.fd(), &count, sizeof count);
        takeReturned();
      } else {
        auto* connection = static_cast<Connection*>(tag);
        if (!connection->closed) advance(*connection);
      }
    }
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
  endPressureEpisode(true);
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
  if (pressureSince_) sooner(lastEviction_ + episodeQuiet);
  if (!lingering_.empty()) sooner(lingering_.front().first);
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
  if (pressureSince_ && now - lastEviction_ >= episodeQuiet) endPressureEpisode(false);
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

void EventLoop::acceptAll() {
  for (int i = 0; i < acceptsPerWake; ++i) {
    if (connections_.size() >= maxConnections_ && !makeRoom()) {
      pauseAccepting();
      return;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int errnum = errno;
      if (errnum == EAGAIN || errnum == EWOULDBLOCK || stopping_) return;
      if (shortOfResources(errnum)) {
        if ((errnum == EMFILE || errnum == ENFILE) && makeRoom()) continue;
        pauseAccepting();
        return;
      }
      if (passingAcceptError(errnum)) continue;
      failure_ = Error{"accept tcp " + address_ + ": " + systemError(errnum)};
      stopping_ = true;
      return;
    }
    pause_ = std::chrono::milliseconds(5);
    tuneConnection(fd);
    auto owned = std::make_unique<Connection>(Socket(fd), options_.newSession != nullptr);
    Connection& connection = *owned;
    connection.parser = RequestParser(options_.serving.requestLimits);
    connection.serial = ++nextSerial_;
    connections_.emplace(&connection, std::move(owned));
    advance(connection);
  }
}

// Descriptors are short: closes the connection that does least, so that a
// new client (a scraper among them) is always taken. False when none can go.
bool EventLoop::makeRoom() {
  if (!pressureSince_) {
    pressureSince_ = Clock::now();
    evicted_ = 0;
  }
  lastEviction_ = Clock::now();
  Connection* victim = leastUseful();
  if (victim == nullptr) return false;
  close(*victim);
  ++evicted_;
  if (Clock::now() - *pressureSince_ >= longestEpisode) endPressureEpisode(true);
  return true;
}

// Idle keep-alive connections first, then the one stalled longest.
Connection* EventLoop::leastUseful() const {
  Connection* idle = nullptr;
  Connection* stalled = nullptr;
  for (const auto& [key, connection] : connections_) {
    if (!waitingForTheClient(*connection)) continue;
    Connection*& best = idleBetweenRequests(*connection) ? idle : stalled;
    if (best == nullptr || connection->waitingSince < best->waitingSince) best = key;
  }
  return idle != nullptr ? idle : stalled;
}

void EventLoop::endPressureEpisode(bool force) {
  if (!pressureSince_) return;
  if (!force && Clock::now() - lastEviction_ < episodeQuiet) return;
  log::warn("accept: too many open files; closed " + std::to_string(evicted_) +
            " idle or stalled connections to make room");
  pressureSince_.reset();
  evicted_ = 0;
}

// Out of descriptors: the pending connection stays in the backlog, and the
// listener is left alone until the pause ends or a connection closes, so the
// loop does not spin on the same failure.
void EventLoop::pauseAccepting() {
  if (acceptPaused_) return;
  epoll_event none{0, {.ptr = &listenerTag}};
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listenFd_, &none);
  acceptPaused_ = true;
  resumeAt_ = Clock::now() + pause_;
  pause_ = std::min(pause_ * 2, longestPause);
}

void EventLoop::resumeAccepting() {
  if (!acceptPaused_) return;
  epoll_event listenEvent{EPOLLIN, {.ptr = &listenerTag}};
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listenFd_, &listenEvent);
  acceptPaused_ = false;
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

// Takes the connection as far as it can go without waiting: handshake, send
// what is queued, read and parse until a request is whole, then hand it on.
void EventLoop::advance(Connection& connection) {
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
    connection.consume(parser.feed(connection.input()));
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
      if (!serving.startSlowCheck(request, peerAddress(connection.fd()), std::move(done))) {
        connection.queue(refusalText(503, options_.serving));
        connection.closeAfterOutput = true;
        return advance(connection);
      }
      ++checking_;
      connection.stage = Connection::Stage::Checking;
      return;
    }
    if (checking_ >= maxWaitingChecks) {
      connection.queue(refusalText(503, options_.serving));
      connection.closeAfterOutput = true;
      return advance(connection);
    }
    ++checking_;
    connection.stage = Connection::Stage::Checking;
    checker_.submit([this, &connection] {
      options_.serving.slowCheck(connection.parser.request());
      giveBack(connection);
    });
    return;
  }
  if (serving.isScrape && serving.isScrape(request)) {
    std::optional<Clock::time_point> deadline;
    if (serving.scrapeDeadline) deadline = serving.scrapeDeadline(request);
    if (scrapes_.arrive(&connection, deadline)) return answerOnWorker(connection, true);
    connection.stage = Connection::Stage::Parked;
    return;
  }
  answerOnWorker(connection, false);
}

void EventLoop::answerOnWorker(Connection& connection, bool inTurn) {
  connection.stage = Connection::Stage::Answered;
  connection.inTurn = inTurn;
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
    if (connection->stage == Connection::Stage::Checking) {
      // Checked, the request lines up again; its outcome is remembered.
      --checking_;
      connection->stage = Connection::Stage::Loop;
      connection->slowChecked = true;
      dispatch(*connection);
      continue;
    }
    const bool inTurn = std::exchange(connection->inTurn, false);
    connection->stage = Connection::Stage::Loop;
    connection->parser.reset();
    connection->continueSent = false;
    connection->slowChecked = false;
    connection->answeredOnce = true;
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
