#pragma once

// An OpenSSL BIO over a non-blocking socket that writes with MSG_NOSIGNAL, so
// that a client that went away makes a write fail rather than raise SIGPIPE
// and end the process, as the plain socket writes do. Bytes read from the
// socket before the TLS session existed are handed to OpenSSL first.

#include <openssl/bio.h>

#include <cstddef>
#include <string>

namespace tessellon::http {

struct SocketSource {
  int fd = -1;
  std::string replay;  // read ahead of the session; handed over first
  std::size_t replayed = 0;
};

// The BIO reads through the source, which must outlive it, and does not own
// the descriptor. Null when OpenSSL is out of memory.
BIO* newSocketBio(SocketSource& source);

}  // namespace tessellon::http
