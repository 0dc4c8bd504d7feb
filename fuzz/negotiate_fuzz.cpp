// Accept and Accept-Encoding negotiation over arbitrary header values.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/metrics/negotiate.h"
#include "text.h"

namespace {

using namespace tessellon::metrics;
using tessellon::fuzz::check;
using tessellon::fuzz::lowered;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string accept = input.ConsumeRandomLengthString(1024);
  const std::string encoding = input.ConsumeRemainingBytesAsString();

  const Format format = negotiate(accept);
  check(format == Format::Text || format == Format::ProtoDelimited || format == Format::ProtoText ||
            format == Format::ProtoCompactText,
        "one of the four formats", accept);
  // Tested in one direction only: Text may be the answer even if both names occur. The media type
  // is compared in any case, the message name exactly as spelled.
  if (format != Format::Text) {
    check(lowered(accept).find("application/vnd.google.protobuf") != std::string::npos &&
              accept.find("io.prometheus.client.MetricFamily") != std::string::npos,
          "protobuf only when asked for by name", accept);
  }
  // Empty entries and blanks around entries carry no meaning.
  check(negotiate(accept + ",") == format && negotiate(" ," + accept) == format,
        "empty entries change nothing", accept);

  const bool gzip = acceptsGzip(encoding);
  if (gzip) {
    check(lowered(encoding).find("gzip") != std::string::npos, "gzip only when listed", encoding);
    // Neither addition mentions gzip, so acceptance has to hold with an entry put before or after
    // the list.
    check(acceptsGzip("identity, " + encoding) && acceptsGzip(encoding + ", br"),
          "more entries never take gzip away", encoding);
  }
  // A q anywhere, even inside a coding's name, skips this check, because the header might then
  // hold a weight that refuses gzip.
  if (lowered(encoding).find('q') == std::string::npos) {
    check(acceptsGzip(encoding + ",gzip"), "a listed gzip is found when nothing weighs it",
          encoding);
  }
  // The refusal must win at either end of the list, even if the fuzzed part names gzip without a
  // weight: "gzip,gzip;q=0" is refused. The two forms also cover an upper-case Q and a zero with
  // decimals.
  check(!acceptsGzip(encoding + ",gzip;q=0") && !acceptsGzip("gzip;Q=0.000," + encoding),
        "a gzip weighed 0 is refused", encoding);
  return 0;
}
