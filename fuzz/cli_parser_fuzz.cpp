// The command-line parser over arbitrary argument lists (the input split at
// NUL bytes), declared with the exporter's own flags.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "platform/cli/parser.h"

namespace {

using tessellon::cli::Outcome;
using tessellon::cli::Parser;
using tessellon::fuzz::check;

struct Parsed {
  Outcome outcome;
  std::string output;
  std::string listenAddress;
  std::string logLevel;
  bool disableDefaultMetrics;
};

Parsed parse(const std::vector<const char*>& argv) {
  Parser parser("tessellon");
  auto& listen = parser.stringFlag("web.listen-address", "web endpoint", "0.0.0.0:9297");
  parser.stringFlag("web.telemetry-path", "Path under which to expose metrics.", "/metrics");
  auto& disable =
      parser.boolFlag("disableDefaultMetrics", "Do not report the default metrics", true);
  parser.version("1.1.1");
  parser.helpShort('h');
  auto& level = parser.stringFlag("log.level", "Only log messages with the given severity", "info");
  parser.stringFlag("log.format", "Set the log target and format.", "logger:stderr");
  std::ostringstream out;
  Outcome outcome = parser.parse(static_cast<int>(argv.size()), argv.data(), out);
  return {outcome, out.str(), listen, level, disable};
}

// The value the line gives a flag as --name=value, when it gives one before "--".
const char* joinedValue(const std::vector<std::string>& args, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return nullptr;
    if (args[i].starts_with(prefix)) return args[i].c_str() + prefix.size();
  }
  return nullptr;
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
      if (const char* v = joinedValue(args, "web.listen-address")) {
        check(first.listenAddress == v, "--web.listen-address=V sets V", first.listenAddress);
      }
      if (const char* v = joinedValue(args, "log.level")) {
        check(first.logLevel == v, "--log.level=V sets V", first.logLevel);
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
