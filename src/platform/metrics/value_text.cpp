#include <charconv>
#include <cmath>

#include "platform/metrics/encode.h"

namespace tessellon::metrics {

// std::to_chars gives the shortest round-trip digits in exponent form
// ("1.234567e+06", "1e-05", the exponent with a sign and at least two
// digits); values with a decimal exponent from -4 to 5 are laid out plainly.
void appendValue(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (value == 0) {  // negative zero too: "-0" would only puzzle readers
    out += '0';
    return;
  }
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view text(buf, end - buf);
  std::size_t e = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), end, exp);
  if (exp < -4 || exp >= 6) {
    out += text;
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
    return;
  }
  auto whole = static_cast<std::size_t>(exp + 1);
  if (n <= whole) {
    out.append(digits, n);
    out.append(whole - n, '0');
  } else {
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, n - whole);
  }
}

}  // namespace tessellon::metrics
