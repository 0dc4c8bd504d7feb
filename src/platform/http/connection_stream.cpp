/*
 * Reads go straight to the connection; writes only join its output queue, by reference when the
 * bytes lie in a lent piece and by copy otherwise. Each write also adds to the counter that
 * decides when sendQueued() flushes early. Addresses are asked of the socket on each call.
 */
#include "platform/http/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

namespace tessellon::http {
namespace {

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

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  return connection_.readWaiting(ptr, size);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  queuedSinceSend_ += size;
  if (lent_) {
    // Ordering pointers into different objects needs std::less_equal; plain <= leaves the result
    // unspecified.
    std::less_equal<const char*> notAfter;
    for (const std::shared_ptr<const std::string>& piece : *lent_) {
      const char* begin = piece->data();
      const char* end = begin + piece->size();
      // The whole range must lie in one piece: of a 100-byte piece, 60 bytes from offset 40 are
      // shared, 61 would be copied.
      if (notAfter(begin, ptr) && notAfter(ptr + size, end)) {
        connection_.queueShared(piece, static_cast<std::size_t>(ptr - begin), size);
        return static_cast<ssize_t>(size);
      }
    }
  }
  connection_.queue(std::string_view(ptr, size));
  return static_cast<ssize_t>(size);
}

void ConnectionStream::sendQueued() {
  if (queuedSinceSend_ < sendAtLeast || !connection_.hasOutput()) return;
  // Reset even when the socket takes only part, so the next early send waits for another 256 KiB
  // of writes.
  queuedSinceSend_ = 0;
  connection_.flush();
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  // On failure ip and port keep the caller's values.
  if (getpeername(connection_.fd(), reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    describe(addr, ip, port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (getsockname(connection_.fd(), reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    describe(addr, ip, port);
  }
}

}  // namespace tessellon::http
