#pragma once

// The exposition formats: text 0.0.4 and protocol-buffer MetricFamily
// messages, length-delimited or in the protobuf text format.

#include <string>
#include <string_view>

#include "platform/metrics/family.h"
#include "platform/metrics/pieces.h"

namespace tessellon::metrics {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// The Content-Type header of a format.
std::string_view contentType(Format format);

// Appends one family to out. A family without samples writes nothing.
void encode(Format format, const Family& family, std::string& out);
// The same bytes appended to pieces: the text format is written straight
// into them, a piece at a time; the protobuf forms write each family whole.
void encode(Format format, const Family& family, Pieces& out);

// At least what encode() appends for the family, unless its texts need
// escapes (0 for the protobuf text forms): what a caller writing several
// families reserves for all of them at once.
std::size_t encodedSizeHint(Format format, const Family& family);

// Exactly what encode() appends for the family in the text format: what an
// answer sent as it is written announces as its length.
std::size_t encodedTextSize(const Family& family);

// A sample value as the text format writes it: the shortest decimal that
// reads back to the same double, in exponent form when the decimal exponent
// is below -4 or at least 6; +Inf, -Inf, NaN.
void appendValue(double value, std::string& out);

}  // namespace tessellon::metrics
