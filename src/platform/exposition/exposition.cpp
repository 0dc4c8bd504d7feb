#include "platform/exposition/exposition.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// A family's memory goes back as soon as it is written, to be taken by the
// rest of the body.
void release(metrics::Family& family) {
  [[maybe_unused]] metrics::Family spent = std::move(family);
}

// Writes each family into the pieces and gives its memory back at once.
void encodeReleasing(metrics::Format format, std::vector<metrics::Family>& families,
                     metrics::Pieces& pieces) {
  for (metrics::Family& family : families) {
    metrics::encode(format, family, pieces);
    release(family);
  }
}

// One reservation for the whole body: a large answer is written without
// being copied as it grows.
std::string encodeWhole(metrics::Format format, std::vector<metrics::Family>& families) {
  std::size_t bound = 0;
  for (const metrics::Family& family : families) bound += metrics::encodedSizeHint(format, family);
  std::string body;
  body.reserve(bound);
  for (metrics::Family& family : families) {
    metrics::encode(format, family, body);
    release(family);
  }
  return body;
}

// A text answer larger than a piece is written as it is sent, family by
// family into pieces that go out as soon as each is full: what the client has
// read, and each family once written, give their memory back during the
// answer. Its length is known before a byte is written.
void streamText(std::vector<metrics::Family> families, std::size_t size, Response& response) {
  auto held = std::make_shared<std::vector<metrics::Family>>(std::move(families));
  response.streamedSize = size;
  response.produce = [held](const Response::Emit& emit) {
    metrics::Pieces pieces(emit);
    encodeReleasing(metrics::Format::Text, *held, pieces);
    for (std::string& piece : pieces.take()) emit(std::move(piece));
  };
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
  if (!metrics::acceptsGzip(request.acceptEncoding)) {
    if (format == metrics::Format::Text) {
      std::size_t size = 0;
      for (const metrics::Family& family : gathered.families) {
        size += metrics::encodedTextSize(family);
      }
      if (size > metrics::Pieces::pieceSize) {
        streamText(std::move(gathered.families), size, response);
        return response;
      }
    }
    metrics::Pieces pieces;
    encodeReleasing(format, gathered.families, pieces);
    response.setBody(pieces.take());
    return response;
  }
  // The compressor reads one contiguous text.
  std::string body = encodeWhole(format, gathered.families);
  // An empty result means compression failed: send the body as it is.
  std::string packed = metrics::gzip(body);
  if (packed.empty()) {
    response.body = std::move(body);
  } else {
    response.body = std::move(packed);
    response.headers.emplace_back("Content-Encoding", "gzip");
  }
  return response;
}

}  // namespace tessellon::http
