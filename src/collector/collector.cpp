#include "collector/collector.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "collector/generation.h"
#include "collector/scrape.h"
#include "platform/log/log.h"
#include "stopwatch/clock_reading.h"
#include "stopwatch/stopwatch.h"

namespace tessellon::collector {

namespace {

// Closes the cycle's handle when the cycle ends, whichever way it ends.
struct CloseAtEnd {
  sql::Handle* handle;
  ~CloseAtEnd() {
    if (handle) handle->close();
  }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One line for the scrapers a cycle past its deadline leaves out.
void logNotRun(const Deadline& deadline, std::span<const Scraper* const> left) {
  std::string names;
  for (const Scraper* scraper : left) {
    if (!names.empty()) names += ", ";
    names += scraper->Name();
  }
  log::warn(deadline.exceeded + ", scrapers not run: " + names);
}

// The server's version text, or nothing when it cannot be read.
std::optional<std::string> serverVersionText(sql::Handle& handle) {
  Result<std::string> text =
      queryValue<std::string>(handle, {.sql = serverVersionQuery, .log = QueryLog::None}, "");
  if (!text.ok()) return std::nullopt;
  return std::move(text.value);
}

}  // namespace

GreenPlumCollector::GreenPlumCollector(std::unique_ptr<ExporterMetrics> metrics,
                                       std::vector<const Scraper*> scrapers,
                                       ConnectionSource source)
    : metrics(std::move(metrics)), scrapers(std::move(scrapers)), source(std::move(source)) {}

std::unique_ptr<GreenPlumCollector> NewCollector(std::vector<const Scraper*> enabledScrapers,
                                                 ConnectionSource source) {
  return std::make_unique<GreenPlumCollector>(NewMetrics(), std::move(enabledScrapers),
                                              std::move(source));
}

void GreenPlumCollector::Describe(std::vector<const metrics::Desc*>& descs) const {
  descs.push_back(&metrics->greenPlumUp.desc());
  descs.push_back(&metrics->scrapeDuration.desc());
  descs.push_back(&metrics->totalScraped.desc());
  descs.push_back(&metrics->totalError.desc());
}

void GreenPlumCollector::Collect(metrics::Sink& sink) {
  CollectFor(sink, metrics::ScrapeContext{});
}

metrics::CollectOutcome GreenPlumCollector::CollectFor(metrics::Sink& sink,
                                                       const metrics::ScrapeContext& context) {
  std::unique_lock lock(mu, std::defer_lock);
  if (!context.deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(context.deadline->at)) {
    log::warn(context.deadline->exceeded +
              " while waiting for the previous scrape to finish; this scrape is not run");
    return metrics::CollectOutcome::DeadlinePassedWhileWaiting;
  }
  // A client that gave up while the previous cycle ran would only cost the
  // clients still waiting a cycle nobody reads.
  if (context.clientHasGone()) {
    log::debug("the client closed the connection before its scrape began; the scrape is not run");
    return metrics::CollectOutcome::ClientGone;
  }
  scrape(sink, context.deadline);
  sink.push(metrics->totalScraped.sample());
  sink.push(metrics->totalError.sample());
  sink.push(metrics->scrapeDuration.sample());
  sink.push(metrics->greenPlumUp.sample());
  return metrics::CollectOutcome::Collected;
}

void GreenPlumCollector::scrape(metrics::Sink& sink, const std::optional<Deadline>& deadline) {
  const auto start = std::chrono::steady_clock::now();
  stopwatch::StopWatch watch = stopwatch::New("scrape");
  metrics->totalScraped.inc();

  watch.MustStart("check connections");
  const MaybeError err = checkGreenPlumConn(deadline);
  watch.MustStop();
  if (err) {
    metrics->totalError.inc();
    metrics->scrapeDuration.set(secondsSince(start));
    metrics->greenPlumUp.set(0);
    // frozen: see docs/compatibility.md (the cycle's log lines)
    log::error("check database connection failed, error:" + err->message);
    // After the frozen line, which says only that the read failed.
    if (unservedVersionText) {
      log::error("the server is neither Greenplum nor Cloudberry: version() returned " +
                 log::quote(*unservedVersionText) + "; " + servedProducts);
    }
    return;
  }

  const CloseAtEnd closeAtEnd{db.get()};
  log::info("check connections ok!");
  metrics->greenPlumUp.set(1);

  for (std::size_t i = 0; i < scrapers.size(); ++i) {
    if (deadline && deadline->passed()) {
      logNotRun(*deadline, std::span(scrapers).subspan(i));
      break;
    }
    const Scraper* scraper = scrapers[i];
    const std::string name(scraper->Name());
    log::info("#### scraping start : " + name);
    watch.MustStart("scraping: " + name);
    const MaybeError scrapeErr = scraper->Scrape(*db, sink, ver);
    watch.MustStop();
    if (scrapeErr) {
      log::error("get metrics for scraper:" + name + " failed, error:" + scrapeErr->message);
    }
    log::info("#### scraping end : " + name);
  }

  metrics->scrapeDuration.set(secondsSince(start));
  log::info("prometheus scraped Tessellon successfully at " +
            stopwatch::formatClockReading(stopwatch::readClock()) +
            ", detail elapsed:" + watch.PrettyPrint());
}

MaybeError GreenPlumCollector::checkGreenPlumConn(const std::optional<Deadline>& deadline) {
  unservedVersionText.reset();
  if (db) {
    db->setDeadline(deadline);
    if (!getGreenplumMajorVersion(*db)) return std::nullopt;
    db->close();
    db.reset();
  }
  return getGreenPlumConnection(deadline);
}

MaybeError GreenPlumCollector::getGreenPlumConnection(const std::optional<Deadline>& deadline) {
  unservedVersionText.reset();
  std::unique_ptr<sql::Handle> handle = sql::Handle::open(source());
  handle->setDeadline(deadline);
  if (MaybeError err = getGreenplumMajorVersion(*handle)) {
    handle->close();
    return err;
  }
  // The handle keeps a single server connection, so the cycle's queries run
  // one after another.
  db = std::move(handle);
  return std::nullopt;
}

MaybeError GreenPlumCollector::getGreenplumMajorVersion(sql::Handle& handle) {
  if (MaybeError err = handle.ping()) return err;
  std::int64_t read = ver;
  // A stream that broke off fails the check rather than passing unnoticed.
  if (MaybeError err = forEachRow<std::int64_t>(
          handle, {.sql = versionQuery, .log = QueryLog::None}, {.badRow = BadRow::Stop},
          [&](std::int64_t major) { read = major; })) {
    // A Cloudberry text names no Greenplum release, so its read fails here;
    // every other failure keeps its own error.
    const std::optional<std::string> text = serverVersionText(handle);
    if (!text || !isCloudberry(*text)) {
      if (text && !isGreenplum(*text)) unservedVersionText = *text;
      return err;
    }
    read = cloudberryServedAs;
  }
  // Scrapers only compare the version with 6 and 7; clamping keeps those
  // comparisons right for a run of digits wider than an int.
  ver = static_cast<int>(std::clamp<std::int64_t>(read, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
  return std::nullopt;
}

}  // namespace tessellon::collector
