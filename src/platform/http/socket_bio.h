#pragma once

// An OpenSSL BIO over a non-blocking socket that writes with MSG_NOSIGNAL, so
// that a client that went away makes a write fail rather than raise SIGPIPE
// and end the process, as the plain socket writes do.

#include <openssl/bio.h>

namespace tessellon::http {

// The BIO does not own the descriptor. Null when OpenSSL is out of memory.
BIO* newSocketBio(int fd);

}  // namespace tessellon::http
