#pragma once

// Choosing the exposition format and compression from the request headers.

#include <string_view>

#include "platform/metrics/encode.h"

namespace tessellon::metrics {

// The format the Accept header asks for: entries taken by falling q value
// (equal q in header order, q=0 never); the first protobuf entry with
// proto=io.prometheus.client.MetricFamily and a known encoding, or the first
// text/plain of version 0.0.4 or no version, wins. Otherwise text.
Format negotiate(std::string_view accept);

// Whether Accept-Encoding lists "gzip" as one of its comma-separated entries
// (parameters allowed, any case) and no gzip entry refuses it with q=0.
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace tessellon::metrics
