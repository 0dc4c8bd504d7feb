#include "platform/sql/connection.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace tessellon::sql::detail {
namespace {

bool mentionsDateStyle(std::string_view options) {
  static constexpr std::string_view kName = "datestyle";
  auto it =
      std::search(options.begin(), options.end(), kName.begin(), kName.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != options.end();
}

// Whether the operator chose a date style in the `options` of the connection
// string or of an override; then it is left alone.
bool operatorSetsDateStyle(const std::string& connectionString, const Settings& overrides) {
  char* error = nullptr;
  ConninfoPtr options(PQconninfoParse(connectionString.c_str(), &error));
  PQfreemem(error);
  if (options) {
    for (auto* o = options.get(); o->keyword; ++o) {
      if (o->val && std::strcmp(o->keyword, "options") == 0 && mentionsDateStyle(o->val)) {
        return true;
      }
    }
  }
  return std::any_of(overrides.begin(), overrides.end(), [](const auto& kv) {
    return kv.first == "options" && mentionsDateStyle(kv.second);
  });
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::connect(const std::string& connectionString,
                                                        const Settings& overrides) {
  // Keywords before the expanded "dbname" yield to the operator's string;
  // keywords after it win. The operator's entry is always present, even when
  // empty, so that no later "dbname" is ever read as a connection string:
  // an override's database name stays a plain name whatever it holds.
  std::vector<const char*> keywords{"client_encoding", "fallback_application_name", "dbname"};
  std::vector<const char*> values{"UTF8", "tessellon", connectionString.c_str()};
  for (const auto& [key, value] : overrides) {
    keywords.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  ConnPtr conn(PQconnectdbParams(keywords.data(), values.data(), 1));
  if (!conn) return {nullptr, Error{"sql: out of memory while connecting"}};
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return {nullptr, Error{trimmed(PQerrorMessage(conn.get()))}};
  }

  // The typed time reads expect ISO dates. The server reports its DateStyle at
  // start-up, so the common case costs no round trip.
  const char* dateStyle = PQparameterStatus(conn.get(), "DateStyle");
  if (!(dateStyle && std::string_view(dateStyle).starts_with("ISO")) &&
      !operatorSetsDateStyle(connectionString, overrides)) {
    ResultPtr set(PQexec(conn.get(), "SET DateStyle TO ISO"));
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
      return {nullptr, Error{trimmed(PQerrorMessage(conn.get()))}};
    }
  }
  return {std::make_shared<Connection>(std::move(conn)), std::nullopt};
}

std::string Connection::lastError() const {
  if (!conn_) return "sql: connection lost";
  std::string message = trimmed(PQerrorMessage(conn_.get()));
  return message.empty() ? "sql: connection lost" : message;
}

MaybeError Connection::roundTrip() {
  if (!usable()) return Error{lastError()};
  ResultPtr r(PQexec(conn_.get(), ""));
  auto status = PQresultStatus(r.get());
  if (status == PGRES_EMPTY_QUERY || status == PGRES_COMMAND_OK) return std::nullopt;
  return Error{r ? trimmed(PQresultErrorMessage(r.get())) : lastError()};
}

Wait Connection::waitReady(std::optional<Clock::time_point> deadline) {
  if (!usable()) return Wait::Broken;
  while (PQisBusy(conn_.get())) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Wait::DeadlinePassed;
      // Rounded up, so poll never wakes just short of the deadline and spins.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    pollfd fd{PQsocket(conn_.get()), POLLIN, 0};
    if (fd.fd < 0) return Wait::Broken;
    int rc = poll(&fd, 1, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::Broken;
    }
    if (rc > 0 && !PQconsumeInput(conn_.get())) return Wait::Broken;
  }
  return Wait::Ready;
}

bool Connection::cancel() {
  if (!usable()) return false;
  CancelPtr cancel(PQgetCancel(conn_.get()));
  if (!cancel) return false;
  char error[256];
  return PQcancel(cancel.get(), error, sizeof error) == 1;
}

}  // namespace tessellon::sql::detail
