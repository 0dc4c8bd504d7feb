/*
 * Turns a host:port text into a bound, listening TCP socket. The text is split, its port checked,
 * the host resolved and one address chosen; then socket, bind and listen run in that order, and
 * the first failure ends the attempt with an error. The address reported on success is read back
 * from the socket, so it shows the port really bound.
 */
#include "platform/server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tessellon::http {
namespace {

Error addressError(std::string_view address, std::string_view reason) {
  return Error{"listen tcp: address " + std::string(address) + ": " + std::string(reason)};
}

struct HostPort {
  std::string host;
  std::string port;
};

// The last colon divides host from port. "[::1]:9297" has it at index 5, right after the bracket
// at 4, which gives host "::1" and port "9297". An empty host is no error, and the port is
// returned unchecked, possibly empty.
Result<HostPort> splitHostPort(std::string_view address) {
  HostPort parts;
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return {{}, addressError(address, "missing port in address")};
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos)
      return {{}, addressError(address, "missing ']' in address")};
    // In "[::1]" the last colon is at 2, inside the brackets, and not at 5 behind them: there is
    // no port.
    if (close + 1 != colon) return {{}, addressError(address, "missing port in address")};
    parts.host = address.substr(1, close - 1);
  } else {
    parts.host = address.substr(0, colon);
    // Without brackets, "::1:9297" leaves "::1" as the host; an IPv6 address needs them to tell
    // its own colons from the port's.
    if (parts.host.find_first_of("[]:") != std::string::npos) {
      return {{}, addressError(address, "too many colons in address")};
    }
  }
  parts.port = address.substr(colon + 1);
  return {parts, std::nullopt};
}

// Lets through decimal numbers from 0 to 65535 only, which the std::stoi in listenTcp() relies on
// to neither throw nor overflow.
MaybeError checkPort(std::string_view port) {
  bool numeric = !port.empty();
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    value = value * 10 + (c - '0');
    // Checked at each digit, so value never gets past 655359 and cannot overflow, however long the
    // text is.
    if (value > 65535) return addressError(port, "invalid port");
  }
  if (port.empty()) return addressError(port, "invalid port");
  if (!numeric) return Error{"listen tcp: lookup tcp/" + std::string(port) + ": unknown port"};
  return std::nullopt;
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// host:port of a socket address, with an empty host kept empty.
std::string formatAddress(const sockaddr* addr, bool anyHost, int port) {
  std::string host;
  if (!anyHost) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text,
                sizeof text);
      host.append("[").append(text).append("]");
    } else {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
      host = text;
    }
  }
  return host + ":" + std::to_string(port);
}

int portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

std::string systemError(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<Listener> listenTcp(std::string_view address) {
  Result<HostPort> parts = splitHostPort(address);
  if (!parts.ok()) return {{}, parts.error};
  if (MaybeError bad = checkPort(parts.value.port)) return {{}, bad};

  const bool anyHost = parts.value.host.empty();
  const std::string host = anyHost ? "0.0.0.0" : parts.value.host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), parts.value.port.c_str(), &hints, &found); rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? systemError(errno) : gai_strerror(rc);
    return {{}, Error{"listen tcp: lookup " + host + ": " + reason}};
  }
  // chosen points into this list, so the list must stay owned until bind() has read the address.
  std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  const addrinfo* chosen = found;
  for (const addrinfo* info = found; info != nullptr; info = info->ai_next) {
    if (info->ai_family == AF_INET) {
      chosen = info;
      break;
    }
  }

  const int askedPort = std::stoi(parts.value.port);
  const std::string shown = formatAddress(chosen->ai_addr, anyHost, askedPort);
  auto failed = [&](const char* step) {
    return Result<Listener>{{},
                            Error{"listen tcp " + shown + ": " + step + ": " + systemError(errno)}};
  };

  Listener listener;
  listener.socket = Socket(::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.socket.valid()) return failed("socket");
  int on = 1;
  // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
  setsockopt(listener.socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.socket.fd(), chosen->ai_addr, chosen->ai_addrlen) != 0) return failed("bind");
  if (::listen(listener.socket.fd(), SOMAXCONN) != 0) return failed("listen");

  // For port 0 the kernel picks a free port, which only the socket can tell.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listener.socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length);
  listener.port = portOf(bound);
  listener.address =
      formatAddress(reinterpret_cast<const sockaddr*>(&bound), anyHost, listener.port);
  return {std::move(listener), std::nullopt};
}

}  // namespace tessellon::http
