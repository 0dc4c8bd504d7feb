// Start-up: read the command line, build the registry with the one collector,
// serve it on the metrics path. Nothing touches the database before the first
// request.

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/catalogue.h"
#include "collector/collector.h"
#include "collector/connection_notice.h"
#include "platform/cli/exporter_flags.h"
#include "platform/exposition/exposition.h"
#include "platform/exposition/scrape_timeout.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/metrics/merging_gatherer.h"
#include "platform/metrics/process_metrics.h"
#include "platform/metrics/registry.h"
#include "platform/server/descriptor_limit.h"
#include "platform/server/hangup_watch.h"
#include "platform/server/server.h"
#include "platform/web/web_config.h"
#include "platform/web/web_guard.h"
#include "platform/web/web_reload.h"

namespace tessellon {
namespace {

// What a request to the metrics path gathers, with everything it needs kept
// alive for the life of the process.
struct Exposition {
  metrics::Registry registry;
  std::unique_ptr<collector::GreenPlumCollector> collector;
  std::vector<metrics::Gatherer*> gathers;
  std::unique_ptr<metrics::MergingGatherer> merged;
  http::Handler handler;
};

Result<std::unique_ptr<Exposition>> newHandler(
    bool disableDefaultMetrics, const std::vector<collector::CatalogueEntry>& scrapers,
    double timeoutOffset) {
  auto exposition = std::make_unique<Exposition>();
  // The order of the enabled scrapers is fixed here for the life of the process.
  exposition->collector = collector::NewCollector(collector::enabledScrapers(scrapers));
  if (MaybeError err = exposition->registry.registerCollector(*exposition->collector)) {
    return {nullptr, err};
  }
  exposition->gathers.push_back(&exposition->registry);
  if (!disableDefaultMetrics) exposition->gathers.push_back(&metrics::defaultRegistry());
  exposition->merged = std::make_unique<metrics::MergingGatherer>(exposition->gathers);
  exposition->handler =
      http::ExpositionHandler(*exposition->merged, std::chrono::duration<double>(timeoutOffset));
  return {std::move(exposition), std::nullopt};
}

// Scrapes are answered one at a time in arrival order, the others waiting
// without a thread until their turn or until their deadline passes. Behind
// basic authentication a request only counts as a scrape once its
// credentials are remembered good, so a wrong password never waits among the
// scrapes; credentials not yet checked are checked on the guard's lane
// first, never on a worker, taking turns between the clients' addresses, and
// the request is then looked at again.
http::ServerOptions servingOptions(const http::Router& router, const cli::ExporterFlags& flags,
                                   const http::WebGuard& guard,
                                   std::optional<http::TlsSettings> tls = std::nullopt) {
  http::ServerOptions options{std::move(tls)};
  options.isScrape = [&router, &guard, path = flags.metricPath](const http::Request& request) {
    return guard.admitsWithoutCheck(request) && router.reaches(request, path);
  };
  options.needsSlowCheck = [&guard](const http::Request& request) {
    return guard.needsSlowCheck(request);
  };
  options.startSlowCheck = [&guard](const http::Request& request, const std::string& peer,
                                    std::function<void()> done) {
    return guard.startSlowCheck(request, peer, std::move(done));
  };
  options.slowCheckBytes = [&guard] { return guard.waitingCheckBytes(); };
  options.scrapeDeadline =
      [offset = std::chrono::duration<double>(flags.timeoutOffset)](const http::Request& request) {
        return http::scrapeDeadlineAt(request, offset);
      };
  auto milliseconds = [](double seconds) {
    // A day at most: far beyond any client, and safe for the clock's arithmetic.
    return std::chrono::milliseconds(
        static_cast<long long>(std::ceil(std::min(seconds, 86400.0) * 1000)));
  };
  options.headerReadTimeout = milliseconds(flags.readHeaderTimeout);
  options.idleTimeout = milliseconds(flags.idleTimeout);
  options.bodyReadTimeout = milliseconds(flags.readBodyTimeout);
  options.requestLimits = {.maxHeaderFields = flags.maxHeaderFields,
                           .maxBodyBytes = flags.maxRequestBodyBytes};
  options.configuredHeaders = [&guard] { return guard.headers(); };
  options.connectionMemory = flags.connectionMemory * 1024 * 1024;
  options.waitingScrapesPerClient = flags.waitingScrapesPerClient;
  return options;
}

int run(int argc, char** argv) {
  const auto& scrapers = collector::scraperCatalogue();

  cli::ExporterFlags flags;
  switch (cli::parseExporterFlags(argc, argv, flags, std::cerr)) {
    case cli::Outcome::ExitOk:
      return 0;
    case cli::Outcome::Error:
      return 1;
    case cli::Outcome::Continue:
      break;
  }

  // Read before anything else, so a bad file stops start-up at once.
  http::WebConfig web;
  if (!flags.webConfigFile.empty()) {
    auto loaded = http::loadWebConfig(flags.webConfigFile);
    if (loaded.error) {
      log::error(loaded.error->message);
      return 1;
    }
    web = std::move(loaded.value);
  }

  auto exposition = newHandler(flags.disableDefaultMetrics, scrapers, flags.timeoutOffset);
  if (exposition.error) {
    std::cerr << exposition.error->message << "\n";
    return 1;
  }

  http::Router router;
  if (MaybeError err = router.handle(flags.metricPath, exposition.value->handler)) {
    log::error(err->message);
    return 1;
  }

  http::raiseDescriptorLimit(http::connectionsFor(flags.connectionMemory * 1024 * 1024) +
                             http::descriptorReserve);
  // frozen: see docs/compatibility.md
  log::warn("Tessellon is starting and will listening on : " + flags.listenAddress);
  // Where the scrapes will connect, so a wrong setting shows now rather than
  // at the first scrape; nothing connects before that.
  collector::logConnectionNotices();
  http::logWebConfigInUse(web, flags.listenAddress);

  http::WebGuard guard(web);
  auto hangups = http::HangupWatch::start([&flags, &web, &guard] {
    if (flags.webConfigFile.empty()) {
      log::info("SIGHUP ignored: there is no --web.config.file to read again");
    } else {
      http::reloadWebConfig(flags.webConfigFile, web.tls, guard);
    }
  });
  if (hangups.error) log::error("SIGHUP will not be acted on: " + hangups.error->message);

  // The server runs until it fails. That is an error, not a normal end, so
  // that a supervisor restarts the exporter.
  const http::Handler routed = [&router](const http::Request& request) {
    return router.serve(request);
  };
  const MaybeError err =
      flags.webConfigFile.empty()
          ? http::serve(flags.listenAddress, router, servingOptions(router, flags, guard))
          : http::serve(
                flags.listenAddress,
                [&guard, &routed](const http::Request& request) {
                  return guard.serve(request, routed);
                },
                servingOptions(router, flags, guard, web.tls));
  log::error(err ? err->message : "the HTTP server stopped");
  return 1;
}

}  // namespace
}  // namespace tessellon

int main(int argc, char** argv) {
  // Scrapes are served by whichever HTTP worker is free, one after another: a
  // single malloc arena lets each reuse the memory the last one freed, where
  // one arena per worker would each keep a whole answer's worth.
  mallopt(M_ARENA_MAX, 1);
  // Before any thread starts, so that every thread inherits it: SIGHUP
  // reaches only the watch that reads the web configuration again.
  tessellon::http::blockHangup();
  return tessellon::run(argc, argv);
}
