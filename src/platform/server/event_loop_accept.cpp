// Taking new connections, and making room for them when descriptors or the
// connections' memory run short; which connection goes is eviction.h's call.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/log/log.h"
#include "platform/server/descriptor_limit.h"
#include "platform/server/event_loop.h"
#include "platform/server/listener.h"

namespace tessellon::http {
namespace {

constexpr int acceptsPerWake = 64;
constexpr auto longestPause = std::chrono::milliseconds(1000);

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

// The client's address without its port, as bytes: an IPv4 client reached
// over an IPv6 socket is the same source as over an IPv4 one.
std::string sourceOf(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return {reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr};
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto* bytes = reinterpret_cast<const char*>(&v6.sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return {bytes + 12, 4};
    return {bytes, sizeof v6.sin6_addr};
  }
  return {};
}

std::size_t clientDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // Under a very low limit half still goes to the exporter itself.
  return soft > 2 * descriptorReserve ? soft - descriptorReserve
                                      : std::max<std::size_t>(soft / 2, 1);
}

}  // namespace

std::size_t EventLoop::connectionCap() const {
  return std::min(clientDescriptorLimit(), connectionsFor(options_.serving.connectionMemory));
}

bool EventLoop::overMemory() const {
  const std::size_t ceiling = options_.serving.connectionMemory;
  return ceiling != 0 && eviction_.heldBytes() > ceiling;
}

void EventLoop::acceptAll() {
  for (int i = 0; i < acceptsPerWake; ++i) {
    if (overMemory()) {
      memoryShortage_.note(false, Clock::now());
      pauseAccepting();
      return;
    }
    if (connections_.size() >= maxConnections_ && !makeRoom()) {
      pauseAccepting();
      return;
    }
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerSize,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    connection.source = sourceOf(peer);
    connections_.emplace(&connection, std::move(owned));
    advance(connection);
  }
}

// Descriptors are short: closes the connection that does least, so that a
// new client (a scraper among them) is always taken. False when none can go.
bool EventLoop::makeRoom() {
  const Clock::time_point now = Clock::now();
  Connection* victim = eviction_.forDescriptors(now);
  descriptorShortage_.note(victim != nullptr, now);
  if (victim == nullptr) {
    // All are with a thread (a pipelining flood keeps them so): the one
    // held longest goes when it comes back, which resumes accepting.
    if (Connection* later = eviction_.forDescriptorsLater(now)) later->closeWhenBack = true;
    return false;
  }
  close(*victim);
  return true;
}

// Over the memory ceiling: closes the connections holding the most until
// the rest fits.
void EventLoop::relieveMemory() {
  while (overMemory()) {
    Connection* victim = eviction_.forMemory();
    if (victim == nullptr) return;
    memoryShortage_.note(true, Clock::now());
    close(*victim);
  }
}

void EventLoop::endShortages(bool force) {
  const Clock::time_point now = Clock::now();
  descriptorShortage_.end(now, force, [](std::size_t closed, std::size_t waited) {
    if (closed > 0) {
      log::warn("accept: too many open files; closed " + std::to_string(closed) +
                " idle or stalled connections to make room");
    }
    if (waited > 0) {
      log::warn(
          "accept: too many open files; no connection could be closed, new clients "
          "kept waiting " +
          std::to_string(waited) + " times");
    }
  });
  memoryShortage_.end(now, force, [this](std::size_t closed, std::size_t waited) {
    log::warn("connections held more than the memory limit of " +
              std::to_string(options_.serving.connectionMemory / (1024 * 1024)) + " MiB; closed " +
              std::to_string(closed) + " holding the most, new clients kept waiting " +
              std::to_string(waited) + " times");
  });
}

// Out of descriptors: the pending connection stays in the backlog, and the
// listener is left alone until the pause ends or a connection closes, so the
// loop does not spin on the same failure.
void EventLoop::pauseAccepting() {
  if (acceptPaused_) return;
  epoll_event none{0, {.ptr = &listenerTag_}};
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listenFd_, &none);
  acceptPaused_ = true;
  resumeAt_ = Clock::now() + pause_;
  pause_ = std::min(pause_ * 2, longestPause);
}

void EventLoop::resumeAccepting() {
  if (!acceptPaused_) return;
  epoll_event listenEvent{EPOLLIN, {.ptr = &listenerTag_}};
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listenFd_, &listenEvent);
  acceptPaused_ = false;
}

}  // namespace tessellon::http
