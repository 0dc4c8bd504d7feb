/*
 * Reads the process's CPU time, descriptors, memory, limits and start time from procfs and pushes
 * one sample for each figure. Collect reads the files afresh each time, and the helpers cut out
 * the wanted text and turn it into an optional number. A missing number becomes, in push, a sample
 * with an error, so an unreadable file costs only the figures drawn from it. The registry for the
 * whole process is built at first use, with this collector already registered.
 */
#include "platform/metrics/process_metrics.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/metrics/registry.h"

namespace tessellon::metrics {
namespace {

const Desc cpuDesc("process", "", "cpu_seconds_total",
                   "Total user and system CPU time spent in seconds.");
const Desc openFdsDesc("process", "", "open_fds", "Number of open file descriptors.");
const Desc maxFdsDesc("process", "", "max_fds", "Maximum number of open file descriptors.");
const Desc virtualDesc("process", "", "virtual_memory_bytes", "Virtual memory size in bytes.");
const Desc virtualMaxDesc("process", "", "virtual_memory_max_bytes",
                          "Maximum amount of virtual memory available in bytes.");
const Desc residentDesc("process", "", "resident_memory_bytes", "Resident memory size in bytes.");
const Desc startDesc("process", "", "start_time_seconds",
                     "Start time of the process since unix epoch in seconds.");

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The whole text must be a number: "12" gives 12, while "12 kB" and an empty text give none.
std::optional<double> toNumber(std::string_view text) {
  double v;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The fields of a stat line after the command name, which may itself hold
// blanks and parentheses: field N of proc(5) is fields[N - 3].
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last parenthesis ends the name: "7 (a) b) S 1" leaves " S 1", so fields[0] is "S", field
  // 3. The views point into stat, which must outlive them.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    std::size_t end = rest.find_first_of(" \n", start);
    // After the last field end may be npos; the length is then too large and substr stops at the
    // end of the text.
    fields.push_back(rest.substr(start, end - start));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// The soft limit of a line of the limits file; "unlimited" as the largest
// 64-bit value, as the kernel keeps it.
std::optional<double> softLimit(std::string_view limits, std::string_view name) {
  std::size_t at = limits.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  // In "Max open files  1024  4096  files" the first run of non-blanks after the name is the soft
  // limit, 1024; the hard one is not read.
  std::string_view rest = limits.substr(at + name.size());
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = rest.find(' ', start);
  std::string_view soft = rest.substr(start, end - start);
  if (soft == "unlimited") return 18446744073709551615.0;
  return toNumber(soft);
}

std::optional<double> bootTime(std::string_view procStat) {
  // The leading line feed ties the match to the start of a line; 7 is the length of the searched
  // text.
  std::size_t at = procStat.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = procStat.substr(at + 7);
  return toNumber(rest.substr(0, rest.find('\n')));
}

// A missing value goes out as 0 with an error naming `what`; SampleChecks::take drops such a
// sample and keeps the error.
void push(Sink& sink, const Desc& desc, ValueType type, std::optional<double> value,
          std::string_view what) {
  Sample s{&desc, type, value.value_or(0), {}, std::nullopt};
  if (!value) s.error = Error{"cannot read " + std::string(what)};
  sink.push(std::move(s));
}

}  // namespace

ProcessCollector::ProcessCollector(std::string_view procDir) : procDir_(procDir) {}

void ProcessCollector::Describe(std::vector<const Desc*>& descs) const {
  descs.insert(descs.end(), {&cpuDesc, &openFdsDesc, &maxFdsDesc, &virtualDesc, &virtualMaxDesc,
                             &residentDesc, &startDesc});
}

void ProcessCollector::Collect(Sink& sink) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  const std::string statPath = procDir_ + "/stat";

  std::optional<std::string> stat = readFile(statPath);
  // The views in f point into *stat, which must stay untouched while field is in use.
  std::vector<std::string_view> f = stat ? statFields(*stat) : std::vector<std::string_view>{};
  auto field = [&](std::size_t n) -> std::optional<double> {
    if (f.size() <= n - 3) return std::nullopt;
    return toNumber(f[n - 3]);
  };
  std::optional<double> utime = field(14), stime = field(15), start = field(22);
  std::optional<double> cpu;
  // Both are in clock ticks: 150 and 50 at 100 ticks a second make 2 seconds. One alone would
  // understate the total, so none is given.
  if (utime && stime) cpu = (*utime + *stime) / ticks;
  push(sink, cpuDesc, ValueType::Counter, cpu, statPath);

  std::optional<double> fds;
  std::error_code ec;
  std::filesystem::directory_iterator it(procDir_ + "/fd", ec);
  if (!ec) {
    double count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++count;
    }
    // A walk that failed halfway has counted too few entries, so its count is discarded.
    if (!ec) fds = count;
  }
  push(sink, openFdsDesc, ValueType::Gauge, fds, procDir_ + "/fd");

  std::optional<std::string> limits = readFile(procDir_ + "/limits");
  push(sink, maxFdsDesc, ValueType::Gauge,
       limits ? softLimit(*limits, "Max open files") : std::nullopt, procDir_ + "/limits");
  push(sink, virtualMaxDesc, ValueType::Gauge,
       limits ? softLimit(*limits, "Max address space") : std::nullopt, procDir_ + "/limits");

  push(sink, virtualDesc, ValueType::Gauge, field(23), statPath);
  // Counted in pages, unlike the virtual size: 1000 pages of 4096 bytes make 4096000 bytes.
  std::optional<double> rss = field(24);
  push(sink, residentDesc, ValueType::Gauge, rss ? std::optional(*rss * pageSize) : std::nullopt,
       statPath);

  std::filesystem::path procRoot = std::filesystem::path(procDir_).parent_path();
  std::optional<std::string> procStat = readFile((procRoot / "stat").string());
  std::optional<double> boot = procStat ? bootTime(*procStat) : std::nullopt;
  std::optional<double> started;
  // The start counts ticks since boot: 250 ticks at 100 a second after a boot time of 1000 give
  // 1002.5.
  if (boot && start) started = *boot + *start / ticks;
  push(sink, startDesc, ValueType::Gauge, started, "the process start time");
}

Registry& defaultRegistry() {
  struct Default {
    Registry registry;
    ProcessCollector process;
    // The process collector's descriptors are fixed, so a refusal is a
    // programming fault; serving on without the process metrics would hide it.
    Default() {
      if (MaybeError err = registry.registerCollector(process)) {
        std::fprintf(stderr, "registering the process metrics failed: %s\n", err->message.c_str());
        std::abort();
      }
    }
  };
  // Built by the first call, even when several threads call at once; later calls return the same
  // registry.
  static Default instance;
  return instance.registry;
}

}  // namespace tessellon::metrics
