#pragma once

// A small database interface over libpq: a handle that keeps at most one
// server connection, queries with an optional deadline, forward-only rows
// streamed one at a time, typed reads by position.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/deadline.h"
#include "platform/error.h"

namespace tessellon::sql {

using Clock = std::chrono::steady_clock;
// A point in time with the server's microsecond precision.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// Nullable holders: NULL reads as the zero value with valid == false.
struct NullString {
  std::string value;
  bool valid = false;
};
struct NullFloat64 {
  double value = 0;
  bool valid = false;
};
// Text read without a copy: valid until the rows move on or close.
struct NullStringView {
  std::string_view value;
  bool valid = false;
};

namespace detail {
class Connection;
class Stream;
}  // namespace detail

// The rows of one query, read forward once. Closing (explicit or by the
// destructor) releases the result and frees the connection for the next query.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row; false at the end of the rows or when the stream
  // failed (see err()).
  bool next();
  // The error that ended the stream early (connection lost, statement
  // cancelled, deadline passed, server error in mid-result), or none.
  const MaybeError& err() const;

  // Reads the current row into the holders, one per column, in column order.
  // Fails when the number of holders differs from the number of columns, when
  // a plain holder meets NULL, or when a value does not convert.
  // Holders: std::string, NullString, double, NullFloat64, std::int64_t, Time;
  // std::string_view and NullStringView, which see the text in the row itself
  // until the next call of next() or close().
  // Errors name the column by its position counted from 1 and its name.
  template <class... Holders>
  MaybeError scan(Holders&... holders);

  void close();

 private:
  friend class Handle;
  explicit Rows(std::unique_ptr<detail::Stream> stream);

  MaybeError checkColumns(int expected) const;
  MaybeError read(int column, std::string& out) const;
  MaybeError read(int column, NullString& out) const;
  MaybeError read(int column, std::string_view& out) const;
  MaybeError read(int column, NullStringView& out) const;
  MaybeError read(int column, double& out) const;
  MaybeError read(int column, NullFloat64& out) const;
  MaybeError read(int column, std::int64_t& out) const;
  MaybeError read(int column, Time& out) const;

  std::unique_ptr<detail::Stream> stream_;
};

template <class... Holders>
MaybeError Rows::scan(Holders&... holders) {
  if (auto e = checkColumns(static_cast<int>(sizeof...(Holders)))) return e;
  MaybeError failed;
  int column = 0;
  // Reads stop at the first column that fails.
  ((failed ? void() : void(failed = read(column++, holders))), ...);
  return failed;
}

// A database handle. Opening does not contact the server; the first ping or
// query connects. At most one server connection, so queries run one after
// another: a query issued while rows of another are open fails.
class Handle {
 public:
  // The connection string in either form libpq accepts (URL or key=value).
  // `overrides` are further connection parameters that win over it (for
  // instance {"dbname", name} to reach another database with the same
  // settings).
  static std::unique_ptr<Handle> open(
      std::string connectionString,
      std::vector<std::pair<std::string, std::string>> overrides = {});

  ~Handle();

  // Connects when there is no connection yet and checks the connection works.
  // A connection found broken (here or by an earlier query) is replaced by a
  // new one; the query that met the break is not repeated.
  MaybeError ping();

  // Runs the statement. With a timeout, the deadline counts from now and also
  // covers the reading of the rows; when it passes the statement is cancelled
  // and the error says so.
  Result<Rows> query(std::string_view sql, std::optional<Clock::duration> timeout = std::nullopt);

  // Bounds everything the handle does from now on: connecting, ping, queries
  // and the reading of their rows. Once it has passed they fail with its
  // text without contacting the server; a statement running when it passes
  // is cancelled and the connection given up, as nothing more is asked of
  // it. A query's own timeout still applies where it ends earlier. None: no
  // bound beyond the queries' own.
  void setDeadline(std::optional<Deadline> deadline);
  const std::optional<Deadline>& deadline() const { return deadline_; }

  // Closes the server connection; a closed handle refuses ping and query.
  void close();

 private:
  Handle(std::string connectionString, std::vector<std::pair<std::string, std::string>> overrides);

  std::string connectionString_;
  std::vector<std::pair<std::string, std::string>> overrides_;
  std::shared_ptr<detail::Connection> connection_;
  std::optional<Deadline> deadline_;
  bool closed_ = false;
};

// The settings a handle opened with these arguments connects with, the
// overrides applied and the password masked, for logs: key=value pairs. A
// string that does not parse is not shown at all.
std::string describe(std::string_view connectionString,
                     const std::vector<std::pair<std::string, std::string>>& overrides);

// Where a handle opened with the string would connect, as libpq resolves
// it without contacting the server: each of the four as the string gives
// it, else libpq's default (its PG* environment variables, port 5432, the
// operating system's user; the database is named after the user). An empty
// host means libpq's Unix socket; `service` is set when a service file may
// supply what the string leaves out. Never the password.
struct ConnectionTarget {
  std::string host;
  std::string port;
  std::string dbname;
  std::string user;
  std::string service;
};

// The target of the string, or why none can be shown: libpq refuses the
// string (its error masked as maskConnectionError masks it), or pieces of a
// URL's password would be read as other settings.
Result<ConnectionTarget> connectionTarget(std::string_view connectionString);

// An error of connecting with that string, safe for logs: libpq quotes
// pieces of the string in its parse errors (invalid percent-encoded token:
// "50%offSecret"), and a URL it splits otherwise than meant (a bare "@"
// or "/" in the password) puts pieces of the password where it quotes host
// names or ports, or leaves them unquoted. So when the string does not
// parse, each quoted piece that could hold password text is masked: one
// found where the password could be (from the first ":" after a URL's
// scheme to its last "@"; a password parameter or value and what follows it
// up to the next known keyword), one holding such text, or one found nowhere
// in the string; a misspelt keyword elsewhere stays readable. A URL that
// parses with a bare "@" or "/" where its password could be ends with a
// mask at its first quoted piece. Otherwise any quoted piece holding the
// password is masked.
std::string maskConnectionError(std::string_view message, std::string_view connectionString);

}  // namespace tessellon::sql
