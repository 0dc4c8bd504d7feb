// The exporter's command line over arbitrary argument lists (the input split
// at NUL bytes): its real flag set, with the checks of the timeout offset and
// the logging settings that follow the parse.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/cli/exporter_flags.h"

namespace {

using tessellon::cli::ExporterFlags;
using tessellon::cli::Outcome;
using tessellon::fuzz::check;

struct Parsed {
  Outcome outcome;
  std::string output;
  ExporterFlags flags;
};

// No syslog daemon is reached: the only socket path named does not exist.
const std::vector<std::string> noSyslog{"/nonexistent/tessellon-fuzz/syslog"};

Parsed parse(const std::vector<const char*>& argv) {
  Parsed parsed;
  std::ostringstream out;
  parsed.outcome = tessellon::cli::parseExporterFlags(static_cast<int>(argv.size()), argv.data(),
                                                      parsed.flags, out, noSyslog);
  parsed.output = out.str();
  return parsed;
}

// The value the line gives a flag as --name=value, the last one before "--".
const char* joinedValue(const std::vector<std::string>& args, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  const char* value = nullptr;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i].starts_with(prefix)) value = args[i].c_str() + prefix.size();
  }
  return value;
}

// Whether the last --name=value surely is the one that counts: the flag
// appears in no other spelling (-name, --name and a separate value), and no
// flag without "=" stands where it could take the next argument as its value.
bool onlyJoined(const std::vector<std::string>& args, std::string_view name) {
  const std::string joined = "--" + std::string(name) + "=";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    const std::string_view a = args[i];
    if (a.find(name) != std::string_view::npos && !a.starts_with(joined)) return false;
    if (a.starts_with("-") && a.find('=') == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"/usr/bin/tessellon"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() < 24; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && args.size() < 24) args.push_back(current);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());

  const Parsed first = parse(argv);
  const Parsed again = parse(argv);
  check(first.outcome == again.outcome && first.output == again.output,
        "the same line parses the same way twice", first.output);

  switch (first.outcome) {
    case Outcome::Continue: {
      check(first.output.empty(), "a clean read writes nothing", first.output);
      check(std::isfinite(first.flags.timeoutOffset) && first.flags.timeoutOffset >= 0,
            "the timeout offset is a number of seconds, 0 or more");
      for (std::string_view name : {"web.listen-address", "log.level", "web.config.file"}) {
        const char* v = joinedValue(args, name);
        if (v == nullptr || !onlyJoined(args, name)) continue;
        const std::string& got = name == "web.listen-address" ? first.flags.listenAddress
                                 : name == "log.level"        ? first.flags.logLevel
                                                              : first.flags.webConfigFile;
        check(got == v, "--name=V sets V", got);
      }
      if (const char* v = joinedValue(args, "web.timeout-offset");
          v != nullptr && onlyJoined(args, "web.timeout-offset")) {
        const std::string_view text(v);
        double expected = -1;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        check(first.flags.timeoutOffset == expected, "--web.timeout-offset=V sets V", text);
      }
      break;
    }
    case Outcome::Error:
      check(first.output.starts_with("tessellon: error: ") &&
                first.output.ends_with(", try --help\n"),
            "an error is the program's name, the reason and the hint", first.output);
      break;
    case Outcome::ExitOk:
      check(!first.output.empty(), "help and version print something");
      break;
  }
  return 0;
}
