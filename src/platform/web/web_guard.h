#pragma once

// What the web configuration asks of every answer, put in front of the
// router: basic authentication before any path rule (a 404 or a redirect
// tells nothing to a stranger), and the configured extra headers, which the
// server puts on every answer, refusals included.
//
// The bcrypt check of credentials whose outcome is not remembered is slow on
// purpose. A server can run it apart from its other work: needsSlowCheck
// tells, cheaply, which requests need it, slowCheck runs it and remembers the
// outcome, and the guarded handler then answers from what was remembered.
// Asked without that step, the handler runs the check itself. startSlowCheck
// runs it on the guard's own lane instead, in turns between the clients'
// sources, holding only the credentials while it waits; credentials asked
// again before their check ran (a scraper's, not a flood's new guesses) get
// a turn of their own there.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/message.h"
#include "platform/web/check_lane.h"
#include "platform/web/web_config.h"

namespace tessellon::http {

class BasicAuth;

class WebGuard {
 public:
  explicit WebGuard(const WebConfig& config, CheckLane::Limits lane = {});
  ~WebGuard();

  // Users and headers for the requests from now on; requests being answered
  // keep the ones they started with. Remembered outcomes are kept for the
  // users whose hash did not change, and forgotten for the others.
  void reload(const WebConfig& config);
  // The users and headers in force (no TLS: the guard knows none).
  WebConfig enforced() const;

  // True when the request carries Basic credentials whose outcome is not
  // remembered, so a bcrypt check is due. Never runs bcrypt.
  bool needsSlowCheck(const Request& request) const;
  // Runs that check (one at a time in the process) and remembers its outcome.
  void slowCheck(const Request& request) const;
  // Queues that check on the guard's lane for the client at `peer` (its
  // numeric address) and calls `done` on the lane's thread once the outcome
  // is remembered; at once when there is nothing to check. False when the
  // lane has no room (`done` then never runs).
  bool startSlowCheck(const Request& request, const std::string& peer,
                      std::function<void()> done) const;
  // The bytes held by the checks queued that way and not yet done.
  std::size_t waitingCheckBytes() const { return lane_.bytes(); }
  // True when the request would be let in without a bcrypt check: there is
  // no authentication, or its credentials are remembered good. Never runs
  // bcrypt.
  bool admitsWithoutCheck(const Request& request) const;

  // The answer of `inner`, or 401.
  Response serve(const Request& request, const Handler& inner) const;
  // The configured headers in force now.
  std::shared_ptr<const HeaderFields> headers() const;

 private:
  struct Rules {
    std::shared_ptr<const BasicAuth> auth;  // null: no authentication
    std::vector<BasicAuthUser> users;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  static std::shared_ptr<const Rules> rulesOf(const WebConfig& config, const Rules* previous);
  std::shared_ptr<const Rules> current() const;

  mutable std::mutex mu_;  // held only to read or swap rules_
  std::shared_ptr<const Rules> rules_;
  mutable CheckLane lane_;  // last: its thread stops before the rules go
};

// The handler itself when the configuration asks for no authentication;
// otherwise the handler behind a guard of its own.
Handler guardedHandler(const WebConfig& config, Handler inner);

}  // namespace tessellon::http
