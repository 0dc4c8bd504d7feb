#pragma once

// Extra server sessions that a test opens next to the scraper's own, to give
// the activity and lock views known contents. Sessions are closed, and their
// backends seen gone, before the set is destroyed, so the next test starts
// from the same server state.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_cluster.h"

namespace tessellon::testing {

class Session {
 public:
  explicit Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      ADD_FAILURE() << "cannot open a session: " << PQerrorMessage(conn_);
      return;
    }
    pid_ = PQbackendPID(conn_);
  }
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int pid() const { return pid_; }

  // Runs the statements and returns the first column of the last result's
  // first row, or ""; fails the current test on a server error.
  std::string exec(std::string_view sql) {
    std::string out;
    if (PQsendQuery(conn_, std::string(sql).c_str()) == 0) {
      ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
      return out;
    }
    while (PGresult* res = PQgetResult(conn_)) {
      const auto status = PQresultStatus(res);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
      } else {
        out = PQntuples(res) > 0 && PQnfields(res) > 0 ? PQgetvalue(res, 0, 0) : "";
      }
      PQclear(res);
    }
    return out;
  }

  // Sends the statement without waiting: the session stays busy (running or
  // waiting for a lock) until the statement ends or the session is closed.
  void send(std::string_view sql) {
    if (PQsendQuery(conn_, std::string(sql).c_str()) == 0) {
      ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
    }
  }

  // Cancels what the session still runs, then closes it.
  void close() {
    if (conn_ == nullptr) return;
    if (PQstatus(conn_) == CONNECTION_OK && PQisBusy(conn_)) {
      if (PGcancel* cancel = PQgetCancel(conn_)) {
        char reason[256];
        PQcancel(cancel, reason, sizeof reason);
        PQfreeCancel(cancel);
      }
      while (PGresult* res = PQgetResult(conn_)) PQclear(res);
    }
    PQfinish(conn_);
    conn_ = nullptr;
  }

 private:
  PGconn* conn_ = nullptr;
  int pid_ = 0;
};

// The fixture role of a version over the unix socket (trusted there), so its
// sessions have no client address.
inline std::string socketConninfo(Gp gp) {
  return "host='" + cluster().socketDir + "' port=" + std::to_string(cluster().port) + " user='" +
         role(gp) + "' dbname=postgres";
}

// A WAL sender of the superuser over the unix socket: a server process that
// PostgreSQL's activity view lists beside the client sessions.
inline std::string walSenderConninfo() {
  return superConninfo() + " replication=database";
}

// The sessions of one test, with an observer session of the superuser over the
// unix socket that checks the server's activity view. The observer is itself
// a session: superuser, no client address.
class SessionSet {
 public:
  // Waits until no client session but the observer is left (earlier tests'
  // backends end asynchronously after their clients close).
  SessionSet() : observer_(superConninfo()) { waitForOnly(0); }
  ~SessionSet() { closeAll(); }

  Session& observer() { return observer_; }

  Session& open(const std::string& conninfo) {
    sessions_.push_back(std::make_unique<Session>(conninfo));
    return *sessions_.back();
  }

  // Polls the boolean query on the observer until it yields true; false when
  // it never does (a readiness wait with a generous bound, not a time limit).
  bool eventually(std::string_view booleanSql) {
    for (int i = 0; i < 3000; ++i) {
      if (observer_.exec(booleanSql) == "t") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "never true: " << booleanSql;
    return false;
  }

  // A session of a login role made for it and dropped once `setupSql` has
  // run in the session: the server then lists the session with usename NULL,
  // as it does a session whose role an administrator dropped.
  Session& openWithoutUser(std::string_view setupSql) {
    const std::string name = "h8_dropped_role";
    observer_.exec("drop role if exists " + name + "; create role " + name + " login");
    Session& s = open("host='" + cluster().socketDir + "' port=" + std::to_string(cluster().port) +
                      " user=" + name + " dbname=postgres");
    s.exec(setupSql);
    observer_.exec("drop role " + name);
    return s;
  }

  // The Greenplum 7 session id of the session's backend, which the segments'
  // lock rows carry (the fixture gives each client session one).
  std::string sessionId(const Session& s) {
    return execAs(conninfo(Gp::V7),
                  "select sess_id from pg_stat_activity where pid = " + std::to_string(s.pid()));
  }

  // Waits until the session's backend waits for a lock.
  bool waitsForLock(const Session& s) {
    return eventually("select exists(select 1 from pg_stat_activity where pid = " +
                      std::to_string(s.pid()) + " and wait_event_type = 'Lock')");
  }

  // Waits until the session's backend is running its statement.
  bool isActive(const Session& s) {
    return eventually("select exists(select 1 from pg_stat_activity where pid = " +
                      std::to_string(s.pid()) + " and state = 'active')");
  }

  // Closes every session opened here and waits until their backends are gone.
  void closeAll() {
    if (sessions_.empty()) return;
    std::string pids;
    for (auto& s : sessions_) {
      if (!pids.empty()) pids += ',';
      pids += std::to_string(s->pid());
      s->close();
    }
    sessions_.clear();
    eventually("select not exists(select 1 from pg_stat_activity where pid in (" + pids + "))");
  }

 private:
  // Waits until `others` client sessions besides the observer exist.
  void waitForOnly(int others) {
    eventually("select count(*) = " + std::to_string(others) +
               " from pg_stat_activity where backend_type = 'client backend' and pid <> "
               "pg_backend_pid()");
  }

  Session observer_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

// A lock row of a Greenplum 7 segment in the fixture's pg_locks for the
// test's duration. `lock` gives, as SQL expressions, the columns locktype,
// database, relation, transactionid, mode, granted and fastpath.
class SegmentLock {
 public:
  SegmentLock(int segment, int pid, const std::string& sessionId, std::string_view lock)
      : undo_("DELETE FROM gp7.fixture_locks WHERE gp_segment_id = " + std::to_string(segment) +
              " AND pid = " + std::to_string(pid)) {
    superExec(
        "INSERT INTO gp7.fixture_locks (locktype, database, relation, transactionid, mode, "
        "granted, fastpath, pid, mppsessionid, mppiswriter, gp_segment_id) SELECT " +
        std::string(lock) + ", " + std::to_string(pid) + ", " + sessionId + ", true, " +
        std::to_string(segment));
  }
  ~SegmentLock() { superExec(undo_); }
  SegmentLock(const SegmentLock&) = delete;
  SegmentLock& operator=(const SegmentLock&) = delete;

 private:
  std::string undo_;
};

}  // namespace tessellon::testing
