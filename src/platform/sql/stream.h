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
  // `deadlineText` names the deadline in the error when it passes.
  Stream(std::shared_ptr<Connection> connection, std::optional<Clock::time_point> deadline,
         std::string deadlineText);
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
  ResultPtr fetch(std::optional<Clock::time_point> deadline);
  void cancelAndDrain();
  void fail(std::string message);
  void release();

  std::shared_ptr<Connection> connection_;
  std::optional<Clock::time_point> deadline_;
  std::string deadlineText_;
  std::vector<std::string> names_;
  ResultPtr current_;
  ResultPtr pending_;
  MaybeError err_;
  bool firstSetEnded_ = false;
  bool sawResult_ = false;
};

}  // namespace tessellon::sql::detail
