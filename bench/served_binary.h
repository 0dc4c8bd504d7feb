#pragma once

// The real exporter binary answering GET /metrics on a free loopback port, as
// the scrape benchmarks measure it: its wall time seen from the client, its
// CPU time read from /proc, its resident memory.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cycle_cost.h"
#include "support/exporter_process.h"

namespace tessellon::bench {

[[noreturn]] inline void giveUp(const std::string& message) {
  std::fprintf(stdout, "benchmark: %s\n", message.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// $TESSELLON_BINARY, else the tessellon beside the build directory's bench/.
inline std::string defaultBinary(const char* argv0) {
  if (const char* b = std::getenv("TESSELLON_BINARY"); b != nullptr && *b != '\0') return b;
  namespace fs = std::filesystem;
  return (fs::absolute(argv0).parent_path().parent_path() / "tessellon").string();
}

// The command line of a benchmark: "--NAME" switches, "--NAME VALUE" whole
// numbers and "--binary PATH" (default: defaultBinary). Anything else ends
// the benchmark.
struct BenchFlags {
  std::vector<std::pair<std::string, bool*>> switches;
  std::vector<std::pair<std::string, int*>> numbers;
  std::string* binary = nullptr;
};

inline void parseBenchFlags(int argc, char** argv, const BenchFlags& flags) {
  if (flags.binary) *flags.binary = defaultBinary(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto named = [&arg](const auto& entry) { return "--" + entry.first == arg; };
    if (auto s = std::find_if(flags.switches.begin(), flags.switches.end(), named);
        s != flags.switches.end()) {
      *s->second = true;
      continue;
    }
    if (i + 1 >= argc) giveUp("missing value for " + arg);
    const std::string value = argv[++i];
    if (auto n = std::find_if(flags.numbers.begin(), flags.numbers.end(), named);
        n != flags.numbers.end()) {
      *n->second = std::stoi(value);
    } else if (arg == "--binary" && flags.binary) {
      *flags.binary = value;
    } else {
      giveUp("unknown argument " + arg);
    }
  }
}

class ServedBinary {
 public:
  // Its log is thrown away (still written: logging is part of a cycle).
  ServedBinary(const std::string& binary, const std::string& conninfo)
      : process_(options(binary, conninfo)) {
    if (!process_.waitUntilListening()) {
      giveUp("the binary did not start listening: " + binary + " " + process_.startError());
    }
  }

  // One request over a kept-alive connection: one collection cycle. The
  // client undoes a gzip encoding; the reply's headers still show it.
  testing::HttpReply scrape(const std::vector<std::string>& headers = {}) {
    auto res = process_.get("/metrics", headers);
    if (!res || res->status != 200) giveUp("GET /metrics failed");
    return std::move(*res);
  }

  Cost measure(int cycles, const std::vector<std::string>& headers = {}) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpu(process_.pid());
    for (int i = 0; i < cycles; ++i) scrape(headers);
    const double cpu1 = processCpu(process_.pid());
    if (cpu0 < 0 || cpu1 < 0) giveUp("cannot read the binary's CPU time");
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(),
            cpu1 - cpu0};
  }

  // A kB line of its /proc status: VmRSS, VmHWM (the peak), RssAnon, RssFile.
  long statusKiB(std::string_view key) const { return bench::statusKiB(process_.pid(), key); }

 private:
  static testing::ExporterOptions options(const std::string& binary, const std::string& conninfo) {
    auto o = testing::withDataSource(conninfo);
    o.binary = binary;
    o.captureOutput = false;
    return o;
  }

  testing::ExporterProcess process_;
};

}  // namespace tessellon::bench
