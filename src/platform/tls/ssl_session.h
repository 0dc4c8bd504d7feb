#pragma once

// One connection's TLS session, freed with the connection. Made by the TLS
// sessions of the server's context, owned by the connection that speaks it.

#include <openssl/ssl.h>

#include <memory>

namespace tessellon::http {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslSession = std::unique_ptr<SSL, SslFree>;

}  // namespace tessellon::http
