#pragma once

// The TLS side of new connections: each gets a session of the current
// context, and the context is built anew from the certificate, key and client
// CA files whenever one of them changes on disk, so certificates can be
// rotated without a restart. A change that does not make a valid context
// leaves the previous one in use and is logged once; a file that could not
// be opened or read (out of descriptors for a moment, an I/O error) is tried
// again a few seconds later even if it has not changed.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/tls/ssl_session.h"
#include "platform/tls/tls_context.h"
#include "platform/tls/tls_settings.h"

namespace tessellon::http {

class TlsSessions {
 public:
  // Builds the first context; its error is why the server cannot start.
  static Result<std::unique_ptr<TlsSessions>> open(TlsSettings settings);

  // A session for a new connection; null when OpenSSL cannot make one.
  // Called from the event loop only.
  SslSession newSession();

 private:
  // What tells that a file was replaced or rewritten.
  struct FileStamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStamp& other) const;
  };
  using Stamps = std::vector<FileStamp>;

  TlsSessions(TlsSettings settings, TlsContext context, Stamps stamps);
  Stamps stampFiles() const;
  // Whether every configured file can be opened and read now.
  bool filesReadable() const;

  const TlsSettings settings_;
  TlsContext context_;
  Stamps inUse_;    // the files as they were when the context was built
  Stamps refused_;  // the files as they were when their content was refused
  // After a rebuild failed on opening or reading a file: when to try again.
  std::optional<std::chrono::steady_clock::time_point> retryAt_;
};

}  // namespace tessellon::http
