#include "platform/tls/tls_sessions.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <utility>

#include "platform/log/log.h"
#include "platform/tls/file_text.h"
#include "platform/tls/heap_trim.h"

namespace tessellon::http {
namespace {

constexpr auto readRetryDelay = std::chrono::seconds(5);

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// TLS connections are the costly ones (about 14 kB each while open, more
// mid-handshake): once a flood of them has gone, what they held is given
// back. The heap is the process's, so is the count.
PeakTrim& tlsConnections() {
  static PeakTrim trim;
  return trim;
}

void sessionFreed(void*, void* counted, CRYPTO_EX_DATA*, int, long, void*) {
  if (counted != nullptr) static_cast<PeakTrim*>(counted)->closed();
}

// Where a session notes that it is counted; its free function runs in
// SSL_free, whoever frees the session.
int countedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, sessionFreed);
  return index;
}

}  // namespace

bool TlsSessions::FileStamp::operator==(const FileStamp& other) const {
  return present == other.present && device == other.device && inode == other.inode &&
         size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

Result<std::unique_ptr<TlsSessions>> TlsSessions::open(TlsSettings settings) {
  // Stamped before reading, so that a change while it is read is seen later.
  std::unique_ptr<TlsSessions> sessions(new TlsSessions(std::move(settings), nullptr, {}));
  sessions->inUse_ = sessions->stampFiles();
  Result<TlsContext> context = makeTlsContext(sessions->settings_);
  if (!context.ok()) return {nullptr, context.error};
  sessions->context_ = std::move(context.value);
  return {std::move(sessions), std::nullopt};
}

TlsSessions::TlsSessions(TlsSettings settings, TlsContext context, Stamps stamps)
    : settings_(std::move(settings)), context_(std::move(context)), inUse_(std::move(stamps)) {}

TlsSessions::Stamps TlsSessions::stampFiles() const {
  Stamps stamps;
  for (const std::string* path :
       {&settings_.certFile, &settings_.keyFile, &settings_.clientCaFile}) {
    FileStamp stamp;
    struct stat info {};
    if (!path->empty() && ::stat(path->c_str(), &info) == 0) {
      stamp = {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }
    stamps.push_back(stamp);
  }
  return stamps;
}

bool TlsSessions::filesReadable() const {
  for (const std::string* path :
       {&settings_.certFile, &settings_.keyFile, &settings_.clientCaFile}) {
    if (!path->empty() && readFileText(*path).error) return false;
  }
  return true;
}

SslSession TlsSessions::newSession() {
  Stamps now = stampFiles();
  const auto clock = std::chrono::steady_clock::now();
  const bool waitingToRetry = retryAt_ && clock < *retryAt_;
  if (now != inUse_ && now != refused_ && !waitingToRetry) {
    Result<TlsContext> rebuilt = makeTlsContext(settings_);
    retryAt_.reset();
    if (rebuilt.ok()) {
      context_ = std::move(rebuilt.value);
      inUse_ = std::move(now);
      refused_.clear();
      log::info("TLS certificate and key read anew from " + settings_.certFile + " and " +
                settings_.keyFile);
    } else if (!filesReadable()) {
      // Not the content: descriptors or the disk failed for a moment.
      log::error(
          "TLS files changed but cannot be read, the previous certificate stays in use "
          "and they are read again in a few seconds: " +
          rebuilt.error->message);
      retryAt_ = clock + readRetryDelay;
      refused_.clear();
    } else {
      log::error("TLS files changed but cannot be used, the previous certificate stays in use: " +
                 rebuilt.error->message);
      refused_ = std::move(now);
    }
  }
  // Sessions made earlier hold their own reference to the context they came from.
  SslSession session(SSL_new(context_.get()));
  if (!session) {
    ERR_clear_error();
    return session;
  }
  const int index = countedIndex();
  if (index >= 0 && SSL_set_ex_data(session.get(), index, &tlsConnections()) == 1) {
    tlsConnections().opened();
  }
  ERR_clear_error();
  return session;
}

}  // namespace tessellon::http
