/*
 * Gives callers typed access to the current row of a Stream. scan first has checkColumns confirm
 * that there is a row of the right width, then calls one read overload per holder, picked by the
 * holder's type. Each overload gets its text through cell, as a view into libpq's result, and
 * either copies it, passes the view on or sends it through a parser from convert.h. Failures come
 * back as errors that name the column, and holders filled before the failing column keep their new
 * values.
 */
#include <string>

#include "platform/sql/convert.h"
#include "platform/sql/sql.h"
#include "platform/sql/stream.h"

namespace tessellon::sql {
namespace {

// Long values are cut in error messages: a misread text column must not turn
// into a log line of megabytes.
constexpr std::size_t kShownValueBytes = 64;

std::string quoted(std::string_view value) {
  std::string out = "\"";
  out.append(value.substr(0, kShownValueBytes));
  // A value of 64 bytes is shown whole; one of 65 shows its first 64 and then the dots.
  if (value.size() > kShownValueBytes) out.append("...");
  out.append("\"");
  return out;
}

}  // namespace

// These members are defined here because sql.h only declares Stream, and destroying the unique_ptr
// needs the complete type.
Rows::Rows() = default;
Rows::Rows(std::unique_ptr<detail::Stream> stream) : stream_(std::move(stream)) {}
Rows::Rows(Rows&&) noexcept = default;
// Replacing rows that are still open destroys their stream, whose destructor closes it.
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::next() {
  // Default-made and moved-from Rows have no stream and act as an empty result.
  return stream_ && stream_->next();
}

const MaybeError& Rows::err() const {
  // The function returns a reference, so the "no error" value has to outlive the call.
  static const MaybeError none;
  return stream_ ? stream_->err() : none;
}

void Rows::close() {
  // The stream object is kept, so err() still answers after closing, while scan reports that there
  // is no current row.
  if (stream_) stream_->close();
}

MaybeError Rows::checkColumns(int expected) const {
  // The read overloads use stream_ and its row unchecked and rely on this test having passed. It
  // also catches a scan before the first next(), when the first row is still waiting in the
  // stream's pending_.
  if (!stream_ || !stream_->row()) return Error{"scan: there is no current row"};
  int columns = stream_->columnCount();
  if (expected != columns) {
    return Error{"scan: " + std::to_string(expected) + " holders given for a row of " +
                 std::to_string(columns) + " columns"};
  }
  return std::nullopt;
}

namespace {

// Column positions in messages count from 1, as in SQL.
std::string columnLabel(const detail::Stream& stream, int column) {
  return "column " + std::to_string(column + 1) + " (\"" + stream.columnName(column) + "\")";
}

// The text points into the current result and dies with it; for NULL it is empty.
struct Cell {
  bool null;
  std::string_view text;
};

Cell cell(const detail::Stream& stream, int column) {
  const PGresult* r = stream.row();
  // A NULL has length 0, so only an empty value needs the NULL check.
  const int length = PQgetlength(r, 0, column);
  if (length == 0 && PQgetisnull(r, 0, column)) return {true, {}};
  // Row 0 is the only one, as single-row mode delivers each row as its own result.
  return {false, std::string_view(PQgetvalue(r, 0, column), static_cast<std::size_t>(length))};
}

Error nullRefused(const detail::Stream& stream, int column, const char* kind) {
  return Error{columnLabel(stream, column) + ": NULL cannot be read into " + kind};
}

Error notConverted(const detail::Stream& stream, int column, std::string_view text,
                   const char* kind) {
  return Error{columnLabel(stream, column) + ": cannot read " + quoted(text) + " as " + kind};
}

template <class T, class Parse>
MaybeError readParsed(const detail::Stream& stream, int column, T& out, const char* kind,
                      Parse parse) {
  // `out` is written only after a successful parse, so on NULL or unreadable text it keeps its
  // earlier value.
  Cell c = cell(stream, column);
  if (c.null) return nullRefused(stream, column, kind);
  auto value = parse(c.text);
  if (!value) return notConverted(stream, column, c.text, kind);
  out = *value;
  return std::nullopt;
}

}  // namespace

MaybeError Rows::read(int column, std::string& out) const {
  Cell c = cell(*stream_, column);
  if (c.null) return nullRefused(*stream_, column, "a text");
  // Copies the text, so it outlives the row. An empty value is not NULL and reads as "".
  out.assign(c.text);
  return std::nullopt;
}

MaybeError Rows::read(int column, NullString& out) const {
  Cell c = cell(*stream_, column);
  out.valid = !c.null;
  // For NULL the text is empty, so this also clears what an earlier row left in the holder.
  out.value.assign(c.text);
  return std::nullopt;
}

MaybeError Rows::read(int column, std::string_view& out) const {
  Cell c = cell(*stream_, column);
  if (c.null) return nullRefused(*stream_, column, "a text");
  out = c.text;
  return std::nullopt;
}

MaybeError Rows::read(int column, NullStringView& out) const {
  Cell c = cell(*stream_, column);
  // The view is replaced even for NULL, so none from an earlier row lingers.
  out = {c.text, !c.null};
  return std::nullopt;
}

MaybeError Rows::read(int column, double& out) const {
  return readParsed(*stream_, column, out, "a float", detail::parseFloat);
}

MaybeError Rows::read(int column, NullFloat64& out) const {
  Cell c = cell(*stream_, column);
  // NULL is settled first because readParsed would refuse it.
  if (c.null) {
    out = NullFloat64{};
    return std::nullopt;
  }
  auto e = readParsed(*stream_, column, out.value, "a float", detail::parseFloat);
  // When the text is no number, `valid` turns false but `value` still holds the previous number,
  // so check the error or the flag before using it.
  out.valid = !e;
  return e;
}

MaybeError Rows::read(int column, std::int64_t& out) const {
  // Nothing is rounded: "1.5" in a second column named n fails with: column 2 ("n"): cannot read
  // "1.5" as an integer.
  return readParsed(*stream_, column, out, "an integer", detail::parseInt64);
}

MaybeError Rows::read(int column, Time& out) const {
  // A timestamp of "infinity" ends as a conversion error here, since parseTime has no value for
  // it.
  return readParsed(*stream_, column, out, "a time", detail::parseTime);
}

}  // namespace tessellon::sql
