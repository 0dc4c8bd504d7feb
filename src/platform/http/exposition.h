#pragma once

// The handler that serves gathered metrics: every request gathers afresh,
// answers in the format the Accept header asks for and gzips the body when
// Accept-Encoding allows it. Gathering errors are ignored unless nothing at
// all was gathered, which is answered 500 with the errors' text.

#include "platform/http/message.h"
#include "platform/metrics/gatherer.h"

namespace tessellon::http {

class ExpositionHandler {
 public:
  // The gatherer must outlive the handler and every copy of it.
  explicit ExpositionHandler(metrics::Gatherer& gatherer) : gatherer_(&gatherer) {}

  Response operator()(const Request& request) const;

 private:
  metrics::Gatherer* gatherer_;
};

}  // namespace tessellon::http
