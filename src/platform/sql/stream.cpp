#include "platform/sql/stream.h"

#include <chrono>
#include <utility>

namespace tessellon::sql::detail {
namespace {

// How long a cancelled statement may take to wind down before the connection
// is given up instead.
constexpr auto kCancelGrace = std::chrono::seconds(10);

}  // namespace

Stream::Stream(std::shared_ptr<Connection> connection, const std::optional<Deadline>& step,
               std::optional<Deadline> scrape)
    : connection_(std::move(connection)),
      deadline_(earlier(step, scrape)),
      scrape_(std::move(scrape)) {
  connection_->streaming = true;
}

Stream::~Stream() {
  close();
}

MaybeError Stream::start() {
  if (advance()) {
    pending_ = std::move(current_);
    return std::nullopt;
  }
  return err_;
}

bool Stream::next() {
  current_.reset();
  if (pending_) {
    current_ = std::move(pending_);
    return true;
  }
  return advance();
}

// Reads results until a row of the first result set or the end of the query.
// Rows of any further statements in the same text are discarded.
bool Stream::advance() {
  while (connection_) {
    ResultPtr r = fetch();
    if (!connection_) break;
    if (!r) {
      release();
      break;
    }
    if (!sawResult_) {
      sawResult_ = true;
      for (int i = 0; i < PQnfields(r.get()); ++i) names_.emplace_back(PQfname(r.get(), i));
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE:
        if (!firstSetEnded_) {
          current_ = std::move(r);
          return true;
        }
        break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        firstSetEnded_ = true;
        break;
      default:
        firstSetEnded_ = true;
        if (!err_) err_ = Error{trimmed(PQresultErrorMessage(r.get()))};
        break;
    }
  }
  return false;
}

// The next result, or null at the end of the query. When the deadline passes
// or the connection breaks, the error is kept, the connection released, and
// null returned.
ResultPtr Stream::fetch() {
  std::optional<Clock::time_point> until;
  if (deadline_) until = deadline_->at;
  switch (connection_->waitReady(until)) {
    case Wait::Ready:
      return ResultPtr(PQgetResult(connection_->raw()));
    case Wait::DeadlinePassed:
      fail(deadline_->exceeded);
      cancelAndDrain();
      return nullptr;
    case Wait::Broken:
      fail(connection_->lastError());
      connection_->abandon();
      release();
      return nullptr;
  }
  return nullptr;
}

void Stream::fail(std::string message) {
  if (!err_) err_ = Error{std::move(message)};
}

// Cancels the statement and reads what is left, so the connection ends up
// idle; when that does not happen in good time, or the scrape's deadline has
// passed or passes meanwhile, the connection is given up.
void Stream::cancelAndDrain() {
  if (scrape_ && scrape_->passed()) {
    connection_->cancelAndAbandon();
    release();
    return;
  }
  auto grace = Clock::now() + kCancelGrace;
  if (scrape_ && scrape_->at < grace) grace = scrape_->at;
  if (!connection_->cancel(grace)) {
    connection_->abandon();
    release();
    return;
  }
  while (connection_) {
    switch (connection_->waitReady(grace)) {
      case Wait::Ready:
        if (!ResultPtr(PQgetResult(connection_->raw()))) release();
        break;
      case Wait::DeadlinePassed:
      case Wait::Broken:
        connection_->abandon();
        release();
        break;
    }
  }
}

void Stream::close() {
  current_.reset();
  pending_.reset();
  if (!connection_) return;
  // Take what has already arrived (at most one read: reading again per row
  // would pile the whole rest into memory); when the query ended within it,
  // no cancel is needed. Otherwise cancel rather than read a large rest. A
  // small result has often arrived whole with its first row and needs no read.
  const auto endedInBuffer = [this] {
    while (!PQisBusy(connection_->raw())) {
      if (!ResultPtr(PQgetResult(connection_->raw()))) {
        release();
        return true;
      }
    }
    return false;
  };
  if (connection_->usable() &&
      (endedInBuffer() || (PQconsumeInput(connection_->raw()) && endedInBuffer()))) {
    return;
  }
  if (!connection_->usable()) {
    connection_->abandon();
    release();
    return;
  }
  cancelAndDrain();
}

void Stream::release() {
  if (!connection_) return;
  connection_->streaming = false;
  connection_.reset();
}

}  // namespace tessellon::sql::detail
