#include "platform/http/event_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/http/listener.h"

namespace tessellon::http {
namespace {

// Tags of the two descriptors that are not connections.
char listenerTag;
char wakeupTag;

constexpr std::size_t scratchSize = 64 * 1024;
constexpr int acceptsPerWake = 64;
constexpr auto longestPause = std::chrono::milliseconds(1000);

const std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string_view badChunks =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string_view headersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";

// Descriptors or memory ran out for a moment: accepting again at once would
// fail the same way.
bool shortOfResources(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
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

}  // namespace

EventLoop::EventLoop(EventLoopOptions options)
    : options_(std::move(options)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeup_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

EventLoop::~EventLoop() {
  stop();
  pool_.stop();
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
  scratch_.resize(scratchSize);

  epoll_event events[256];
  while (!stopping_) {
    int ready = ::epoll_wait(epoll_.fd(), events, std::size(events), waitTimeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure_ = Error{"epoll_wait: " + systemError(errno)};
      break;
    }
    if (acceptPaused_ && std::chrono::steady_clock::now() >= resumeAt_) resumeAccepting();
    for (int i = 0; i < ready && !stopping_; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenerTag) {
        acceptAll();
      } else if (tag == &wakeupTag) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wakeup_.fd(), &count, sizeof count);
        takeReturned();
      } else {
        advance(*static_cast<Connection*>(tag));
      }
    }
  }
  shutDown();
  return std::exchange(failure_, std::nullopt);
}

void EventLoop::shutDown() {
  // Workers blocked on a client's body see the end of the stream at once.
  for (auto& [key, connection] : connections_) {
    if (connection->atWorker) ::shutdown(connection->fd(), SHUT_RDWR);
  }
  pool_.stop();
  {
    std::lock_guard lock(returnedMu_);
    returned_.clear();
  }
  connections_.clear();
}

int EventLoop::waitTimeout() const {
  if (!acceptPaused_) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(resumeAt_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void EventLoop::acceptAll() {
  for (int i = 0; i < acceptsPerWake; ++i) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int errnum = errno;
      if (errnum == EAGAIN || errnum == EWOULDBLOCK || stopping_) return;
      if (shortOfResources(errnum)) {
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
    connections_.emplace(&connection, std::move(owned));
    advance(connection);
  }
}

// Out of descriptors: the pending connection stays in the backlog, and the
// listener is left alone until the pause ends or a connection closes, so the
// loop does not spin on the same failure.
void EventLoop::pauseAccepting() {
  epoll_event none{0, {.ptr = &listenerTag}};
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listenFd_, &none);
  acceptPaused_ = true;
  resumeAt_ = std::chrono::steady_clock::now() + pause_;
  pause_ = std::min(pause_ * 2, longestPause);
}

void EventLoop::resumeAccepting() {
  if (!acceptPaused_) return;
  epoll_event listenEvent{EPOLLIN, {.ptr = &listenerTag}};
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listenFd_, &listenEvent);
  acceptPaused_ = false;
}

// Takes the connection as far as it can go without waiting: handshake, send
// what is queued, read until a request is whole, then hand it to a worker.
void EventLoop::advance(Connection& connection) {
  for (;;) {
    if (connection.awaitingSession()) {
      // Until a hello is in, a TLS client costs no session: only its bytes.
      HelloFraming hello = firstTlsRecord(connection.input());
      if (hello == HelloFraming::NotTls) return close(connection);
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
      // A failed handshake (plain HTTP on the TLS port too) just closes.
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
      return close(connection);
    }
    if (connection.drain) {
      BodyDrain::State state = drainArrived(connection);
      if (state == BodyDrain::State::Finished) return dispatch(connection);
      if (state == BodyDrain::State::Broken) {
        connection.queue(badChunks);
        connection.closeAfterOutput = true;
        continue;
      }
      // Cut off inside its body, the request can never be answered.
      if (connection.peerClosed) return close(connection);
      if (!readMore(connection)) return;
      continue;
    }
    FramingVerdict verdict = connection.framing.update(connection.input());
    if (verdict.framing == Framing::Ready) {
      if (!connection.framing.oversized()) return dispatch(connection);
      startDrain(connection);
      continue;
    }
    if (verdict.framing == Framing::TooLarge) {
      connection.queue(headersTooLarge);
      connection.closeAfterOutput = true;
      continue;
    }
    if (verdict.awaitsContinue && !connection.continueSent) {
      connection.queue(continueLine);
      connection.continueSent = true;
      continue;
    }
    if (connection.peerClosed) {
      // What is left can only be answered or refused as it is.
      if (connection.input().empty()) return close(connection);
      return dispatch(connection);
    }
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

void EventLoop::dispatch(Connection& connection) {
  unwatch(connection);
  connection.atWorker = true;
  connection.arrival = std::chrono::steady_clock::now();
  pool_.submit([this, &connection] {
    options_.answer(connection);
    giveBack(connection);
  });
}

// The body is dropped as it comes, so no worker waits on it; the library is
// given the request with an empty body in its place.
void EventLoop::startDrain(Connection& connection) {
  const RequestFraming::OversizedBody& body = *connection.framing.oversized();
  std::size_t bodyStart = body.bodyStart;
  if (body.kind == BodyDrain::Kind::Sized) {
    // The value is never empty; it becomes "0".
    std::string& held = connection.unparsedInput();
    held[body.lengthAt] = '0';
    held.erase(body.lengthAt + 1, body.lengthSize - 1);
    bodyStart = bodyStart - body.lengthSize + 1;
  }
  connection.drain.emplace(body.kind, body.length);
  connection.drainAt = bodyStart;
  if (connection.framing.awaitsContinue() && !connection.continueSent) {
    connection.queue(continueLine);
    connection.continueSent = true;
  }
}

BodyDrain::State EventLoop::drainArrived(Connection& connection) {
  BodyDrain& drain = *connection.drain;
  std::string& held = connection.unparsedInput();
  held.erase(connection.drainAt, drain.take(std::string_view(held).substr(connection.drainAt)));
  if (connection.peerClosed) drain.streamEnded();
  BodyDrain::State state = drain.state();
  if (state == BodyDrain::State::Finished) {
    held.insert(connection.drainAt, drain.emptyBody());
    connection.drain.reset();
  }
  return state;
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
    connection->atWorker = false;
    connection->framing.reset();
    connection->continueSent = false;
    advance(*connection);
  }
}

void EventLoop::close(Connection& connection) {
  unwatch(connection);
  connections_.erase(&connection);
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
