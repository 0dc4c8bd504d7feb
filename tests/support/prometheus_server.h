#pragma once

// A real Prometheus server (Debian's prometheus, found through
// $TESSELLON_PROMETHEUS) for the tests that prove the binary against the
// client it is made for: its own configuration and storage in a temporary
// directory, a free loopback port, a scrape every second. It is stopped, and
// its directory removed, on every way out of a test.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_process.h"
#include "support/files.h"

namespace tessellon::testing {

inline constexpr std::chrono::seconds prometheusPatience{90};

// One scrape job of the configuration.
struct ScrapeJob {
  std::string name = "tessellon";
  std::vector<std::string> targets;  // "host:port"
  // Further lines of the job's configuration (scheme, tls_config,
  // basic_auth...), indented relative to the job.
  std::vector<std::string> lines;
};

struct PrometheusOptions {
  std::vector<ScrapeJob> jobs;
  // Rule files to load, by path.
  std::vector<std::string> ruleFiles;
  // --enable-feature=native-histograms: Prometheus then asks for the
  // protocol-buffer format first.
  bool nativeHistograms = false;
};

// The answer of one API call: `data` on success, else the error Prometheus
// gave (or why there was no answer).
// NOLINTNEXTLINE(bugprone-exception-escape): nlohmann::json, whose moves do not throw
struct ApiAnswer {
  bool ok = false;
  nlohmann::json data;
  std::string error;
};

class PrometheusServer {
 public:
  explicit PrometheusServer(const PrometheusOptions& options);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // Empty when it was started; else why not.
  const std::string& startError() const { return startError_; }
  const std::string& directory() const { return dir_.path(); }

  // Waits until it answers /-/ready; false when it ended or never did.
  bool waitUntilReady(std::chrono::seconds patience = prometheusPatience);

  // GET /api/v1/<endpoint> with the parameters, URL-encoded.
  ApiAnswer api(const std::string& endpoint,
                const std::vector<std::pair<std::string, std::string>>& params = {});
  // An instant query, at the given Unix time or now.
  ApiAnswer query(const std::string& expr, std::optional<double> at = std::nullopt);

  // Its log (standard error) so far, line by line.
  std::vector<std::string> logLines() const;

 private:
  std::string startError_;
  TempDir dir_;
  std::unique_ptr<ExporterProcess> process_;
};

// Polls the check until it reports no mismatch (an empty text); the last
// mismatch when the patience runs out. A wait for a condition, never a time
// limit on it.
template <typename Check>
std::string eventually(Check check, std::chrono::seconds patience = prometheusPatience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  std::string mismatch;
  while (!(mismatch = check()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return mismatch;
}

// The Unix time now, in seconds.
double unixNow();

// Percent-encodes every byte but the unreserved ones, for URL query values.
std::string urlEncode(const std::string& text);

}  // namespace tessellon::testing
