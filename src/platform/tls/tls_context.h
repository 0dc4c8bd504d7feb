#pragma once

// Builds the OpenSSL server context of a set of TLS settings: certificate
// chain and key read and checked against each other, protocol limits, cipher
// suites and curves by the names the web configuration file uses, and the
// client certificate rule. Each call reads the files anew, so a caller can
// build a fresh context when they change on disk.

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/tls/tls_settings.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tessellon::http {

struct TlsContextFree {
  void operator()(ssl_ctx_st* context) const;
};
using TlsContext = std::unique_ptr<ssl_ctx_st, TlsContextFree>;

// The context, or why it cannot be built (a file that cannot be read, a key
// that does not belong to its certificate, an unknown suite or curve name...).
Result<TlsContext> makeTlsContext(const TlsSettings& settings);

}  // namespace tessellon::http
