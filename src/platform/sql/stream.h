#pragma once

// The result of one query, read a row at a time in libpq's single-row mode.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sql/connection.h"

namespace tessellon::sql::detail {

class Stream {
 public:
  // The earlier deadline ends the statement with its error. Past the step's
  // own deadline the statement is cancelled and the connection kept for the
  // next query; past the scrape's, nothing more is asked of the connection,
  // so it is given up right after the cancel.
  Stream(std::shared_ptr<Connection> connection, const std::optional<Deadline>& step,
         std::optional<Deadline> scrape);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Waits for the first row or the end. A failure before any row (the
  // statement's own error, the deadline) is returned here.
  MaybeError start();

  bool next();
  const MaybeError& err() const { return err_; }
  // The current row (a single-row result), or null.
  const PGresult* row() const { return current_.get(); }
  int columnCount() const { return static_cast<int>(names_.size()); }
  const std::string& columnName(int column) const { return names_[column]; }

  // Discards the rest of the result and gives the connection back idle.
  void close();

 private:
  bool advance();
  ResultPtr fetch();
  void cancelAndDrain();
  void fail(std::string message);
  void release();

  std::shared_ptr<Connection> connection_;
  std::optional<Deadline> deadline_;  // the earlier of the two
  std::optional<Deadline> scrape_;
  std::vector<std::string> names_;
  ResultPtr current_;
  ResultPtr pending_;
  MaybeError err_;
  bool firstSetEnded_ = false;
  bool sawResult_ = false;
};

}  // namespace tessellon::sql::detail
