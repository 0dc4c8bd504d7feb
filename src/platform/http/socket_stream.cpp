/*
 * Repeats socket calls that a signal interrupts, and turns the kernel's socket addresses into a
 * text address and a port. Other errors go back to the caller as -1 with errno set.
 */
#include "platform/http/socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace tessellon::http {
namespace {

// Ports are stored in network byte order, hence ntohs in both branches.
void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    port = ntohs(in4->sin_port);
  }
  ip = text;
}

}  // namespace

ssize_t SocketStream::read(char* ptr, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  for (;;) {
    // With MSG_NOSIGNAL a vanished peer gives -1 and EPIPE, not a signal. A short count is
    // returned as it is, so the caller sends the rest.
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  // On failure ip and port keep the values the caller passed in.
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) describe(addr, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) describe(addr, ip, port);
}

}  // namespace tessellon::http
