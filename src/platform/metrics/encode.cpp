#include "platform/metrics/encode.h"

#include "platform/metrics/encode_detail.h"

namespace tessellon::metrics {

std::string_view contentType(Format format) {
  switch (format) {
    case Format::Text:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::ProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::ProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::ProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

void encode(Format format, const Family& family, std::string& out) {
  if (family.empty()) return;
  switch (format) {
    case Format::Text:
      return detail::encodeText(family, out);
    case Format::ProtoDelimited:
      return detail::encodeProtoDelimited(family, out);
    case Format::ProtoText:
      return detail::encodeProtoText(family, /*multiline=*/true, out);
    case Format::ProtoCompactText:
      return detail::encodeProtoText(family, /*multiline=*/false, out);
  }
}

}  // namespace tessellon::metrics
