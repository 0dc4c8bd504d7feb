#pragma once

// One server connection of a handle, shared with the rows streaming over it so
// that closing the handle never leaves the rows with a dangling connection.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/deadline.h"
#include "platform/error.h"
#include "platform/sql/pq.h"
#include "platform/sql/sql.h"

namespace tessellon::sql::detail {

using Settings = std::vector<std::pair<std::string, std::string>>;

enum class Wait { Ready, DeadlinePassed, Broken };

class Connection {
 public:
  // Connects with our session defaults, then the operator's connection string
  // (which wins over them), then the overrides (which win over both). With a
  // deadline the connection is made without blocking past it.
  static Result<std::shared_ptr<Connection>> connect(const std::string& connectionString,
                                                     const Settings& overrides,
                                                     const std::optional<Deadline>& deadline);

  explicit Connection(ConnPtr conn) : conn_(std::move(conn)) {}

  PGconn* raw() const { return conn_.get(); }
  // False once the server connection broke or was given up.
  bool usable() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  // Drops the server connection; used when it cannot be brought back to idle.
  void abandon() { conn_.reset(); }
  std::string lastError() const;

  // A round trip with an empty statement.
  MaybeError roundTrip(const std::optional<Deadline>& deadline);

  // Runs a statement that returns no rows and waits for its end. When the
  // deadline passes, the statement is cancelled and the connection given up.
  MaybeError run(const char* sql, const std::optional<Deadline>& deadline);

  // Reads from the socket until a whole result is buffered, so that
  // PQgetResult does not block; waits in poll(2), never spinning.
  Wait waitReady(std::optional<Clock::time_point> deadline);

  // Asks the server to cancel the running statement; true once the server
  // has taken the request, waiting for that no later than `until`.
  bool cancel(std::optional<Clock::time_point> until = std::nullopt);
  // Cancels the running statement and drops the connection at once, without
  // waiting for the statement to wind down.
  void cancelAndAbandon();

  // True while rows of a query are being read.
  bool streaming = false;

 private:
  ConnPtr conn_;
};

}  // namespace tessellon::sql::detail
