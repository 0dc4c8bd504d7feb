#include "platform/http/exposition.h"

#include "platform/metrics/encode.h"
#include "platform/metrics/gather_error_text.h"
#include "platform/metrics/gzip.h"
#include "platform/metrics/negotiate.h"

namespace tessellon::http {

namespace {

// Nobody is left to read it; the server closes the connection once it reads
// the end the client sent.
Response clientGoneResponse() {
  return errorResponse(503, "the client closed the connection before its scrape began");
}

}  // namespace

Response ExpositionHandler::operator()(const Request& request) const {
  const metrics::ScrapeContext context{scrapeDeadline(request, timeoutOffset_), request.clientGone};
  metrics::Gathered gathered = gatherer_->gatherFor(context);
  switch (gathered.outcome) {
    case metrics::CollectOutcome::Collected:
      break;
    case metrics::CollectOutcome::ClientGone:
      return clientGoneResponse();
    case metrics::CollectOutcome::DeadlinePassedWhileWaiting:
      return errorResponse(503, "the scrape deadline passed while waiting for the previous scrape");
  }
  if (gathered.families.empty() && !gathered.errors.empty()) {
    return plainTextResponse(500, metrics::gatherErrorText(gathered.errors));
  }

  const metrics::Format format = metrics::negotiate(request.accept);
  Response response;
  response.contentType = std::string(metrics::contentType(format));
  // One reservation for the whole body: a large answer is written without
  // being copied as it grows.
  std::size_t bound = 0;
  for (const metrics::Family& family : gathered.families) {
    bound += metrics::encodedSizeHint(format, family);
  }
  response.body.reserve(bound);
  for (const metrics::Family& family : gathered.families) {
    metrics::encode(format, family, response.body);
  }
  if (metrics::acceptsGzip(request.acceptEncoding)) {
    // An empty result means compression failed: send the body as it is.
    std::string packed = metrics::gzip(response.body);
    if (!packed.empty()) {
      response.body = std::move(packed);
      response.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  return response;
}

}  // namespace tessellon::http
