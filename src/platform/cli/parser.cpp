#include "platform/cli/parser.h"

#include <optional>
#include <utility>

namespace tessellon::cli {
namespace {

// A lone "-" is no flag, but "-5" is taken for one, so a negative value can only be given in the
// joined form, --name=-5.
bool looksLikeFlag(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-';
}

}  // namespace

// Takes the last part of the path, ignoring slashes at its end: "/usr/bin/app/" gives "app". A
// null pointer gives the fixed name, an empty path gives "." and a path of slashes alone gives
// "/".
std::string programName(const char* argv0) {
  if (argv0 == nullptr) return "tessellon";
  std::string_view path(argv0);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

Parser::Parser(std::string programName) : program_(std::move(programName)) {
  add("help", "Show context-sensitive help (also try --help-long and --help-man).", Kind::Help);
  // The two further help flags the help text names: the same usage text, and
  // the usage as a manual page.
  add("help-long", "", Kind::Help).hidden = true;
  add("help-man", "", Kind::Help).hidden = true;
}

Parser::Flag& Parser::add(std::string name, std::string help, Kind kind) {
  // Callers hold references into the entry, so flags_ must not move its elements as it grows.
  Flag& flag = flags_.emplace_back();
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.kind = kind;
  return flag;
}

std::string& Parser::stringFlag(std::string name, std::string help, std::string defaultValue) {
  Flag& flag = add(std::move(name), std::move(help), Kind::String);
  // Copied before the next line moves the text away. The default starts out as the value, so a
  // flag that is not given needs no further step.
  flag.defaultText = defaultValue;
  flag.stringValue = std::move(defaultValue);
  return flag.stringValue;
}

bool& Parser::boolFlag(std::string name, std::string help, bool defaultValue) {
  Flag& flag = add(std::move(name), std::move(help), Kind::Bool);
  flag.boolValue = defaultValue;
  flag.defaultText = defaultValue ? "true" : "false";
  return flag.boolValue;
}

void Parser::version(std::string text) {
  versionText_ = std::move(text);
  add("version", "Show application version.", Kind::Version);
}

void Parser::helpShort(char letter) {
  helpShort_ = letter;
}

void Parser::usageNotes(std::string text) {
  usageNotes_ = std::move(text);
}

Parser::Flag* Parser::find(std::string_view name) {
  for (Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// A helpShort_ of 0 means no letter is set. The letter leads to the entry of --help itself, so
// giving both -h and --help counts as a repetition.
Parser::Flag* Parser::findShort(char letter) {
  return helpShort_ != 0 && letter == helpShort_ ? find("help") : nullptr;
}

void Parser::writeError(std::ostream& out, std::string_view reason) const {
  out << program_ << ": error: " << reason << ", try --help\n";
}

Outcome Parser::parse(int argc, const char* const* argv, std::ostream& err) {
  std::optional<std::string> failure;
  const auto fail = [&](std::string reason) { failure = std::move(reason); };
  // Marks a flag as given; false (with the error set) when it was given before.
  const auto take = [&](Flag& flag) {
    if (flag.seen) {
      fail("flag '" + flag.name + "' cannot be repeated");
      return false;
    }
    flag.seen = true;
    return true;
  };

  bool flagsEnded = false;
  const Flag* action = nullptr;  // help or version, acted on after a clean read
  for (int i = 1; i < argc && !failure; ++i) {
    const std::string_view arg(argv[i]);
    // No positional arguments are accepted: a bare word is an error, and so is whatever follows
    // "--".
    if (flagsEnded || !looksLikeFlag(arg)) {
      fail("unexpected " + std::string(arg));
    } else if (arg == "--") {
      flagsEnded = true;
    } else if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      // Stays unset without an equals sign but holds an empty text for "--name=", which is how an
      // empty value is given.
      std::optional<std::string_view> joined;
      if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
        joined = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
      Flag* flag = find(name);
      bool negated = false;
      // The full name is tried first, so a flag whose own name begins with "no-" is still found.
      // Only booleans can be negated: --no-help is reported as unknown.
      if (flag == nullptr && name.starts_with("no-")) {
        flag = find(name.substr(3));
        negated = true;
        if (flag != nullptr && flag->kind != Kind::Bool) flag = nullptr;
      }
      if (flag == nullptr) {
        fail("unknown long flag '--" + std::string(name) + "'");
      } else if (take(*flag)) {
        if (flag->kind == Kind::String) {
          if (joined) {
            flag->stringValue = std::string(*joined);
          } else if (i + 1 < argc && !looksLikeFlag(argv[i + 1])) {
            // Advancing i here keeps the loop from reading the value again as an argument of its
            // own.
            flag->stringValue = argv[++i];
          } else {
            fail("expected argument for flag '--" + flag->name + "'");
          }
        } else {
          // A boolean takes no value: one joined to it is a stray argument.
          if (joined) fail("unexpected " + std::string(*joined));
          if (flag->kind == Kind::Bool) flag->boolValue = !negated;
          // Help wins over version in either order, and among the help flags the last one given
          // wins: --help --help-man writes the manual page.
          if (flag->kind != Kind::Bool && (action == nullptr || flag->kind == Kind::Help)) {
            action = flag;
          }
        }
      }
    } else {
      // Each letter after the dash is a flag of its own, so "-hh" fails as a repetition.
      for (std::size_t at = 1; at < arg.size() && !failure; ++at) {
        Flag* flag = findShort(arg[at]);
        if (flag == nullptr) {
          fail("unknown short flag '-" + std::string(1, arg[at]) + "'");
        } else if (take(*flag)) {
          action = flag;
        }
      }
    }
  }

  // Tested before the action, so --help followed by an unknown flag prints the error and not the
  // usage.
  if (failure) {
    writeError(err, *failure);
    return Outcome::Error;
  }
  if (action == nullptr) return Outcome::Continue;
  if (action->kind == Kind::Version) {
    err << versionText_ << '\n';
  } else if (action->name == "help-man") {
    writeManPage(err);
  } else {
    writeUsage(err);
  }
  return Outcome::ExitOk;
}

}  // namespace tessellon::cli
