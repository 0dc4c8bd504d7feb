#include "platform/sql/connection.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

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

// Waits until the socket is ready for what the connection's next step needs,
// as PQconnectPoll asked, or until the time limit.
enum class SocketWait { Ready, TimedOut, Failed };

SocketWait waitSocket(int fd, short events, Clock::time_point until) {
  for (;;) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return SocketWait::TimedOut;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd watched{fd, events, 0};
    int rc = ::poll(&watched, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (rc > 0) return SocketWait::Ready;  // errors too: PQconnectPoll reports them
    if (rc < 0 && errno != EINTR) return SocketWait::Failed;
  }
}

// libpq enforces connect_timeout only in its blocking connect, so the polling
// connect applies it itself, with libpq's floor of 2 seconds.
std::optional<Clock::duration> connectTimeout(PGconn* conn) {
  ConninfoPtr options(PQconninfo(conn));
  if (!options) return std::nullopt;
  for (auto* o = options.get(); o->keyword; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || !o->val) continue;
    char* end = nullptr;
    long seconds = std::strtol(o->val, &end, 10);
    if (end == o->val || seconds <= 0) return std::nullopt;
    return std::chrono::seconds(std::max(seconds, 2L));
  }
  return std::nullopt;
}

// PQconnectStartParams and PQconnectPoll, waiting in poll(2) no later than the
// deadline (or connect_timeout, when that comes first).
Result<ConnPtr> connectPolling(const char* const* keywords, const char* const* values,
                               const Deadline& deadline) {
  ConnPtr conn(PQconnectStartParams(keywords, values, 1));
  if (!conn) return {nullptr, Error{"sql: out of memory while connecting"}};
  Deadline limit = deadline;
  if (auto timeout = connectTimeout(conn.get())) {
    auto at = Clock::now() + *timeout;
    if (at < limit.at) limit = {at, "timeout expired"};
  }
  // Before the first poll libpq wants the socket writable.
  PostgresPollingStatusType status =
      PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) return {std::move(conn), std::nullopt};
    if (status == PGRES_POLLING_FAILED) {
      return {nullptr, Error{trimmed(PQerrorMessage(conn.get()))}};
    }
    const int fd = PQsocket(conn.get());
    if (fd < 0) return {nullptr, Error{"sql: the connection has no socket"}};
    switch (waitSocket(fd, status == PGRES_POLLING_READING ? POLLIN : POLLOUT, limit.at)) {
      case SocketWait::TimedOut:
        return {nullptr, Error{limit.exceeded}};
      case SocketWait::Failed:
        return {nullptr, Error{std::string("sql: waiting for the connection failed: ") +
                               std::strerror(errno)}};
      case SocketWait::Ready:
        break;
    }
    status = PQconnectPoll(conn.get());
  }
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::connect(const std::string& connectionString,
                                                        const Settings& overrides,
                                                        const std::optional<Deadline>& deadline) {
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

  ConnPtr conn;
  if (deadline) {
    auto polled = connectPolling(keywords.data(), values.data(), *deadline);
    if (polled.error) return {nullptr, polled.error};
    conn = std::move(polled.value);
  } else {
    conn.reset(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!conn) return {nullptr, Error{"sql: out of memory while connecting"}};
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      return {nullptr, Error{trimmed(PQerrorMessage(conn.get()))}};
    }
  }
  auto connection = std::make_shared<Connection>(std::move(conn));

  // The typed time reads expect ISO dates. The server reports its DateStyle at
  // start-up, so the common case costs no round trip.
  const char* dateStyle = PQparameterStatus(connection->raw(), "DateStyle");
  if (!(dateStyle && std::string_view(dateStyle).starts_with("ISO")) &&
      !operatorSetsDateStyle(connectionString, overrides)) {
    if (auto e = connection->run("SET DateStyle TO ISO", deadline)) return {nullptr, e};
  }
  return {std::move(connection), std::nullopt};
}

std::string Connection::lastError() const {
  if (!conn_) return "sql: connection lost";
  std::string message = trimmed(PQerrorMessage(conn_.get()));
  return message.empty() ? "sql: connection lost" : message;
}

MaybeError Connection::roundTrip(const std::optional<Deadline>& deadline) {
  return run("", deadline);
}

MaybeError Connection::run(const char* sql, const std::optional<Deadline>& deadline) {
  if (!usable() || !PQsendQuery(conn_.get(), sql)) return Error{lastError()};
  std::optional<Clock::time_point> until;
  if (deadline) until = deadline->at;
  MaybeError failed;
  for (;;) {
    switch (waitReady(until)) {
      case Wait::Ready: {
        ResultPtr r(PQgetResult(conn_.get()));
        if (!r) return failed;
        auto status = PQresultStatus(r.get());
        if (status != PGRES_EMPTY_QUERY && status != PGRES_COMMAND_OK && !failed) {
          failed = Error{trimmed(PQresultErrorMessage(r.get()))};
        }
        break;
      }
      case Wait::DeadlinePassed:
        cancelAndAbandon();
        return Error{deadline->exceeded};
      case Wait::Broken: {
        Error broken{lastError()};
        abandon();
        return broken;
      }
    }
  }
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

bool Connection::cancel(std::optional<Clock::time_point> until) {
  if (!usable()) return false;
  CancelPtr request(PQgetCancel(conn_.get()));
  if (!request) return false;
  // PQcancel waits until the server has taken the request, which a stopped
  // or unreachable server never does; on a thread of its own that wait holds
  // up no cycle, and the thread ends once the server answers or the kernel
  // gives up on it.
  auto taken = std::make_shared<std::promise<bool>>();
  std::future<bool> outcome = taken->get_future();
  try {
    std::thread([request = std::move(request), taken] {
      char error[256];
      taken->set_value(PQcancel(request.get(), error, sizeof error) == 1);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (!until) return outcome.get();
  return outcome.wait_until(*until) == std::future_status::ready && outcome.get();
}

void Connection::cancelAndAbandon() {
  // Closing alone would leave a statement that waits on a lock running in
  // its server session, which notices the departed client only afterwards.
  cancel(Clock::now());
  abandon();
}

}  // namespace tessellon::sql::detail
