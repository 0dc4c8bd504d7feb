#pragma once

// The handler that serves gathered metrics: every request gathers afresh,
// answers in the format the Accept header asks for and gzips the body when
// Accept-Encoding allows it. Gathering errors are ignored unless nothing at
// all was gathered, which is answered 500 with the errors' text.

#include <chrono>

#include "platform/exposition/scrape_timeout.h"
#include "platform/http/message.h"
#include "platform/metrics/gatherer.h"

namespace tessellon::http {

class ExpositionHandler {
 public:
  // The gatherer must outlive the handler and every copy of it. A request
  // with a scrape timeout is gathered under a deadline that much earlier.
  explicit ExpositionHandler(metrics::Gatherer& gatherer,
                             std::chrono::duration<double> timeoutOffset = defaultTimeoutOffset)
      : gatherer_(&gatherer), timeoutOffset_(timeoutOffset) {}

  // A request that gets no metrics because no cycle ran for it is answered
  // 503, with the connection closed.
  Response operator()(const Request& request) const;

 private:
  metrics::Gatherer* gatherer_;
  std::chrono::duration<double> timeoutOffset_;
};

}  // namespace tessellon::http
