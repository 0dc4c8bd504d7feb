#include <charconv>
#include <cmath>

#include "platform/metrics/encode.h"
#include "platform/metrics/encode_detail.h"

namespace tessellon::metrics {

namespace detail {

// std::to_chars gives the shortest round-trip digits in exponent form
// ("1.234567e+06", "1e-05", the exponent with a sign and at least two
// digits); values with a decimal exponent from -4 to 5 are laid out plainly.
char* writeValue(double value, char* out) {
  if (std::isnan(value)) return put(out, "NaN");
  if (std::isinf(value)) return put(out, value > 0 ? "+Inf" : "-Inf");
  if (value == 0) {  // negative zero too: "-0" would only puzzle readers
    *out = '0';
    return out + 1;
  }
  // Whole numbers below a million, most sample values, are their digits.
  if (std::fabs(value) < 1e6 && value == std::trunc(value)) {
    auto whole = static_cast<long>(value);
    return std::to_chars(out, out + maxValueText, whole).ptr;
  }
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view text(buf, end - buf);
  std::size_t e = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), end, exp);
  if (exp < -4 || exp >= 6) return put(out, text);
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    *out++ = '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  if (exp < 0) {
    out = put(out, "0.");
    out = std::fill_n(out, -exp - 1, '0');
    return put(out, {digits, n});
  }
  auto whole = static_cast<std::size_t>(exp) + 1;  // exp >= 0 here
  if (n <= whole) {
    out = put(out, {digits, n});
    return std::fill_n(out, whole - n, '0');
  }
  out = put(out, {digits, whole});
  *out++ = '.';
  return put(out, {digits + whole, n - whole});
}

}  // namespace detail

void appendValue(double value, std::string& out) {
  char buf[detail::maxValueText];
  out.append(buf, detail::writeValue(value, buf));
}

}  // namespace tessellon::metrics
