/*
 * Picks the encoder for an exposition format and prepares the buffer it writes to. For a string,
 * encode reserves the estimate of encodedSizeHint once and lets the encoder append. For Pieces,
 * the text format is written through a Writer directly, while the other formats are first built in
 * a local string by the string overload and then handed over.
 */
#include "platform/metrics/encode.h"

#include <utility>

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

std::size_t encodedSizeHint(Format format, const Family& family) {
  if (family.empty()) return 0;
  const std::size_t name = family.name().size();
  // Label values are counted here once for the whole family; the loops below add only what repeats
  // per sample, shape by shape.
  std::size_t size = family.labelValueBytes();
  switch (format) {
    case Format::Text:
      // "# HELP name help\n# TYPE name gauge\n", then per sample the name,
      // {a="...",b="..."} and " value\n".
      size += 2 * name + family.help().size() + 24;
      for (std::size_t id = 0; id < family.shapeCount(); ++id) {
        // The 4 covers two braces, a blank and the newline; each label adds 4 for '=', two quotes
        // and a comma. A name of 5 with one label name of 3 gives 5 + 24 + 4 + 7 = 40 per sample.
        std::size_t line = name + detail::maxValueText + 4;
        for (const std::string& label : family.shapeNames(static_cast<Family::ShapeId>(id))) {
          line += label.size() + 4;
        }
        size += family.shapeSamples(static_cast<Family::ShapeId>(id)) * line;
      }
      return size;
    case Format::ProtoDelimited:
      // Every length a varint of at most five bytes.
      size += name + family.help().size() + 20;
      for (std::size_t id = 0; id < family.shapeCount(); ++id) {
        // A tag and length for the metric take up to 6 bytes; the value message takes 11: its tag
        // and length, the double's tag and eight bytes.
        std::size_t metric = 6 + 11;
        for (const std::string& label : family.shapeNames(static_cast<Family::ShapeId>(id))) {
          // Three tag and length pairs: for the label, its name and its value.
          metric += 6 + 6 + label.size() + 6;
        }
        size += family.shapeSamples(static_cast<Family::ShapeId>(id)) * metric;
      }
      return size;
    case Format::ProtoText:
    case Format::ProtoCompactText:
      return 0;  // rarely asked for: left to grow
  }
  return 0;
}

std::size_t encodedTextSize(const Family& family) {
  return detail::textSize(family);
}

void encode(Format format, const Family& family, std::string& out) {
  if (family.empty()) return;
  // A bound of the size, reserved once, so a large family is written without
  // the copies of growing step by step; none if the caller reserved already.
  if (std::size_t hint = encodedSizeHint(format, family); out.capacity() - out.size() < hint) {
    // reserve takes a total capacity, so the present size is added.
    out.reserve(out.size() + hint);
  }
  switch (format) {
    case Format::Text: {
      // The Writer's destructor trims unused room, so out has its final size only after this block
      // is left.
      detail::Writer w(out);
      return detail::encodeText(family, w);
    }
    case Format::ProtoDelimited:
      return detail::encodeProtoDelimited(family, out);
    case Format::ProtoText:
      return detail::encodeProtoText(family, /*multiline=*/true, out);
    case Format::ProtoCompactText:
      return detail::encodeProtoText(family, /*multiline=*/false, out);
  }
}

void encode(Format format, const Family& family, Pieces& out) {
  if (format == Format::Text) {
    // Tested before the Writer exists, since its constructor already asks the pieces for room.
    if (family.empty()) return;
    detail::Writer w(out);
    return detail::encodeText(family, w);
  }
  // The delimited form fills in its length prefix after the message is written, which needs one
  // contiguous string.
  std::string whole;
  encode(format, family, whole);
  out.append(std::move(whole));
}

}  // namespace tessellon::metrics
