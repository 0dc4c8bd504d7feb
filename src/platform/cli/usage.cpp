// The usage text of --help and --help-long, and the manual page of
// --help-man.

#include <string>

#include "platform/cli/parser.h"
#include "platform/log/log.h"

namespace tessellon::cli {
namespace {

// Width of the flag column in the usage text, including the gap of at least two spaces before the
// help.
constexpr std::size_t helpColumn = 32;

// A text safe inside a roff line: backslashes escaped, no leading control dot.
std::string roff(std::string_view text) {
  // roff takes a line starting with a dot or an apostrophe as a request; the zero-width \& in
  // front makes it plain text.
  std::string out = text.starts_with('.') || text.starts_with('\'') ? "\\&" : "";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Parser::writeUsage(std::ostream& out) const {
  out << "usage: " << program_ << " [<flags>]\n\nFlags:\n";
  for (const Flag& flag : flags_) {
    if (flag.hidden) continue;
    std::string left = flag.kind == Kind::Help && helpShort_ != 0
                           ? std::string("  -") + helpShort_ + ", --"
                           : std::string("      --");
    std::string help = flag.help;
    if (flag.kind == Kind::String) {
      left += flag.name + "=" + log::quote(flag.defaultText);
    } else if (flag.kind == Kind::Bool) {
      left += "[no-]" + flag.name;
      help += " (default: " + flag.defaultText + ")";
    } else {
      left += flag.name;
    }
    if (left.size() + 2 <= helpColumn) {
      left.resize(helpColumn, ' ');
    } else {
      left += '\n' + std::string(helpColumn, ' ');
    }
    out << left << help << '\n';
  }
  if (!usageNotes_.empty()) out << '\n' << usageNotes_;
}

void Parser::writeManPage(std::ostream& out) const {
  out << ".TH " << roff(program_) << " 1 " << roff(versionText_) << " \"" << roff(program_)
      << "\"\n.SH \"NAME\"\n"
      << roff(program_) << "\n.SH \"SYNOPSIS\"\n.TP\n\\fB" << roff(program_)
      << " [<flags>]\\fR\n.SH \"OPTIONS\"\n";
  for (const Flag& flag : flags_) {
    if (flag.hidden) continue;
    std::string head = "--" + flag.name;
    if (flag.kind == Kind::String) head.append("=").append(log::quote(flag.defaultText));
    if (flag.kind == Kind::Bool) head = "--[no-]" + flag.name;
    // The help begins an output line of its own, so it relies on roff() to guard its first
    // character.
    out << ".TP\n\\fB" << roff(head) << "\\fR\n" << roff(flag.help) << '\n';
  }
}

}  // namespace tessellon::cli
