#include "platform/metrics/encode.h"
#include "platform/metrics/encode_detail.h"

namespace tessellon::metrics::detail {
namespace {

// Escapes backslash and line feed, and the double quote too in label values.
void appendEscaped(std::string_view text, bool quote, std::string& out) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    const char* escape = c == '\\'           ? "\\\\"
                         : c == '\n'         ? "\\n"
                         : quote && c == '"' ? "\\\""
                                             : nullptr;
    if (escape == nullptr) continue;
    out.append(text.data() + plain, i - plain);
    out += escape;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

}  // namespace

void encodeText(const Family& family, std::string& out) {
  const std::string& name = family.name();
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(family.help(), false, out);
  out += "\n# TYPE ";
  out += name;
  out += family.type() == ValueType::Counter ? " counter\n" : " gauge\n";
  for (std::size_t i = 0; i < family.size(); ++i) {
    out += name;
    std::size_t n = family.labelCount(i);
    for (std::size_t k = 0; k < n; ++k) {
      out += k == 0 ? '{' : ',';
      out += family.labelName(i, k);
      out += "=\"";
      appendEscaped(family.labelValue(i, k), true, out);
      out += '"';
    }
    out += n == 0 ? " " : "} ";
    appendValue(family.value(i), out);
    out += '\n';
  }
}

}  // namespace tessellon::metrics::detail
