#pragma once

// What a server is asked to do besides answering: TLS, and how requests are
// lined up for their answer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/message.h"
#include "platform/http/request_parser.h"
#include "platform/tls/tls_settings.h"

namespace tessellon::http {

struct ServerOptions {
  // Absent: plain HTTP. Present: TLS only; the certificate, key and client
  // CA files are read at listen() and again whenever they change on disk.
  std::optional<TlsSettings> tls;

  // A scrape: answered one at a time in arrival order, the others waiting
  // without a thread. Absent: no request is one, each goes to a worker.
  std::function<bool(const Request&)> isScrape{};
  // When a waiting scrape stops waiting for its turn and is answered at
  // once; none: it waits its turn.
  std::function<std::optional<std::chrono::steady_clock::time_point>(const Request&)>
      scrapeDeadline{};

  // Cheap: the request carries credentials not checked recently.
  std::function<bool(const Request&)> needsSlowCheck{};
  // Checks them (slowly) and remembers the outcome. Such checks run one at a
  // time on a thread of their own, never on the workers that answer, so
  // requests with remembered credentials never wait behind one.
  std::function<void(const Request&)> slowCheck{};
  // Or, in place of slowCheck: starts that check elsewhere for the client at
  // `peer` (its numeric address) and calls `done`, from any thread, once the
  // outcome is remembered. False: no room for it now; the request is refused
  // with 503 and `done` never runs.
  std::function<bool(const Request&, const std::string& peer, std::function<void()> done)>
      startSlowCheck{};
  // The bytes the checks started that way hold while they wait, for a
  // memory ceiling to count.
  std::function<std::size_t()> slowCheckBytes{};

  // Zero: no limit. A connection is closed when the head of a request takes
  // longer than this to arrive (from its first byte, or from the accept)...
  std::chrono::milliseconds headerReadTimeout{0};
  // ... or when it stays idle that long between requests.
  std::chrono::milliseconds idleTimeout{0};
  // ... or when a request's body takes longer than this to arrive after its
  // head; zero: as long as headerReadTimeout.
  std::chrono::milliseconds bodyReadTimeout{0};

  // What one request may bring; more is refused.
  RequestLimits requestLimits{};
  // The headers asked of every answer, refusals included; read for each
  // answer, so that a new configuration holds at once. Absent: none.
  std::function<std::shared_ptr<const HeaderFields>()> configuredHeaders{};

  // Zero: no limit. Bytes all connections together may hold (requests being
  // read, parked or checked, answers being sent, TLS sessions); beyond, new
  // connections wait and those holding the most are closed. It also sets how
  // many connections the descriptors are raised for.
  std::size_t connectionMemory = 0;
  // Zero: no limit. Scrapes from one client address waiting for their turn
  // at once; more are answered 503.
  std::size_t waitingScrapesPerClient = 0;
};

}  // namespace tessellon::http
