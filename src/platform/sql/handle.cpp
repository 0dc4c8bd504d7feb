/*
 * Runs statements over a single libpq connection that is opened on first need and replaced once it
 * is no longer usable. ping and query pass the same gates in the same order: closed, rows still
 * open, deadline passed; only then is the connection touched. query sends the text and hands the
 * connection to a Stream, which shares its ownership and holds its `streaming` flag until the
 * result is finished or closed. That flag is what keeps a second statement from starting in
 * between.
 */
#include <chrono>
#include <string>

#include "platform/sql/connection.h"
#include "platform/sql/sql.h"
#include "platform/sql/stream.h"

namespace tessellon::sql {
namespace {

const Error kClosed{"sql: database is closed"};
const Error kBusy{"sql: the rows of the previous query are still open; close them first"};

// "2s", "1500ms", "250us": the deadline as it was given.
std::string durationText(Clock::duration d) {
  using namespace std::chrono;
  // Takes the largest unit that divides the duration evenly: 2000ms prints as "2s", 1500ms stays
  // "1500ms". Anything finer than a microsecond is cut.
  if (d % seconds(1) == Clock::duration::zero()) {
    return std::to_string(duration_cast<seconds>(d).count()) + "s";
  }
  if (d % milliseconds(1) == Clock::duration::zero()) {
    return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  }
  return std::to_string(duration_cast<microseconds>(d).count()) + "us";
}

}  // namespace

std::unique_ptr<Handle> Handle::open(std::string connectionString,
                                     std::vector<std::pair<std::string, std::string>> overrides) {
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Handle>(new Handle(std::move(connectionString), std::move(overrides)));
}

Handle::Handle(std::string connectionString,
               std::vector<std::pair<std::string, std::string>> overrides)
    : connectionString_(std::move(connectionString)), overrides_(std::move(overrides)) {}

// Drops only the handle's share of the connection; a Stream with open rows holds its own.
Handle::~Handle() = default;

namespace {

// Connects when there is no usable connection: a broken one is replaced.
MaybeError ensureConnected(std::shared_ptr<detail::Connection>& connection,
                           const std::string& connectionString, const detail::Settings& overrides,
                           const std::optional<Deadline>& deadline) {
  if (connection && connection->usable()) return std::nullopt;
  // The old share goes before the new attempt. If connecting fails, the pointer stays null and the
  // next call tries again.
  connection.reset();
  auto opened = detail::Connection::connect(connectionString, overrides, deadline);
  if (opened.error) return Error{maskConnectionError(opened.error->message, connectionString)};
  connection = std::move(opened.value);
  return std::nullopt;
}

}  // namespace

void Handle::setDeadline(std::optional<Deadline> deadline) {
  // Rows already open keep the deadline they started with, since query gives their stream a copy.
  deadline_ = std::move(deadline);
}

MaybeError Handle::ping() {
  if (closed_) return kClosed;
  if (connection_ && connection_->streaming) return kBusy;
  if (deadline_ && deadline_->passed()) return Error{deadline_->exceeded};
  if (connection_ && connection_->usable()) {
    auto e = connection_->roundTrip(deadline_);
    // An error on a connection that is still usable goes to the caller, as reconnecting would not
    // cure it. Only a broken connection falls through to be replaced, and only while the deadline
    // leaves time.
    if (!e || connection_->usable()) return e;
    if (deadline_ && deadline_->passed()) return e;
  }
  // A fresh connection has just proven itself; no round trip needed.
  return ensureConnected(connection_, connectionString_, overrides_, deadline_);
}

Result<Rows> Handle::query(std::string_view sql, std::optional<Clock::duration> timeout) {
  std::optional<Deadline> own;
  // Fixed before connecting, so the time spent there counts against the query's timeout.
  if (timeout)
    own = Deadline{Clock::now() + *timeout,
                   "query deadline of " + durationText(*timeout) + " exceeded"};
  if (closed_) return {Rows(), kClosed};
  if (connection_ && connection_->streaming) return {Rows(), kBusy};
  if (deadline_ && deadline_->passed()) return {Rows(), Error{deadline_->exceeded}};
  // libpq takes the statement as a C string: a NUL would silently cut it.
  if (sql.find('\0') != std::string_view::npos) {
    return {Rows(), Error{"sql: the statement contains a NUL byte"}};
  }
  if (auto e = ensureConnected(connection_, connectionString_, overrides_, deadline_)) {
    return {Rows(), e};
  }

  PGconn* raw = connection_->raw();
  // This only sends the statement; its results are fetched by the stream. The copy supplies the
  // terminating NUL that a string_view does not promise.
  if (!PQsendQuery(raw, std::string(sql).c_str())) {
    return {Rows(), Error{connection_->lastError()}};
  }
  // The stream must exist before the mode is set, so that on failure its close() can deal with the
  // statement already sent and clear `streaming`. libpq accepts single-row mode only right after
  // sending, before any result is fetched.
  auto stream = std::make_unique<detail::Stream>(connection_, std::move(own), deadline_);
  if (!PQsetSingleRowMode(raw)) {
    stream->close();
    return {Rows(), Error{"sql: cannot read the result row by row"}};
  }
  // Errors that come before the first row are returned here, and leaving destroys the stream,
  // which lets go of the connection. Later ones show up in Rows::err().
  if (auto e = stream->start()) return {Rows(), e};
  return {Rows(std::move(stream)), std::nullopt};
}

void Handle::close() {
  // Nothing sets this back, so a closed handle stays closed.
  closed_ = true;
  // Rows still open keep the connection until they are closed.
  connection_.reset();
}

}  // namespace tessellon::sql
