/*
 * Writes a YAML configuration into a temporary directory, runs the server on it as a child
 * process, and turns its HTTP API replies into a success flag with data or an error text. The
 * constructor stops at the first failure and leaves the reason in startError_, so a caller checks
 * that and then waitUntilReady() before asking anything. query() only shapes the parameters; api()
 * encodes them, sends the request and sorts the reply.
 */
#include "support/prometheus_server.h"

#include <signal.h>

#include <cctype>
#include <cstdio>
#include <thread>

namespace tessellon::testing {
namespace {

// Inside single quotes YAML gives only the quote itself a special meaning, and it is written
// twice: it's becomes 'it''s'.
std::string yamlQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string configText(const PrometheusOptions& options) {
  // The timeout is as long as the interval allows; a scrape that still runs
  // past it shows as a failed scrape, which the tests wait out.
  std::string text =
      "global:\n"
      "  scrape_interval: 1s\n"
      "  scrape_timeout: 1s\n"
      "  evaluation_interval: 1s\n";
  if (!options.ruleFiles.empty()) {
    text += "rule_files:\n";
    for (const auto& file : options.ruleFiles) text += "  - " + yamlQuoted(file) + "\n";
  }
  text += "scrape_configs:\n";
  for (const auto& job : options.jobs) {
    text += "  - job_name: " + yamlQuoted(job.name) + "\n";
    // Four spaces put the line level with the job_name key, so a nested setting has to bring its
    // further indentation in the string.
    for (const auto& line : job.lines) text += "    " + line + "\n";
    text += "    static_configs:\n      - targets:\n";
    for (const auto& target : job.targets) text += "          - " + yamlQuoted(target) + "\n";
  }
  return text;
}

}  // namespace

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string urlEncode(const std::string& text) {
  std::string out;
  // Taken as unsigned so that a byte above 127 is a valid argument for isalnum and prints as two
  // hex digits: byte C3 gives %C3, which with its terminator fills the four chars of hex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

PrometheusServer::PrometheusServer(const PrometheusOptions& options)
    : dir_("tessellon-prometheus") {
  const std::string binary = toolPath("TESSELLON_PROMETHEUS");
  if (binary.empty()) {
    startError_ = "prometheus was not found by the build: install it (scripts/install-deps)";
    return;
  }
  if (dir_.path().empty()) {
    startError_ = "cannot make a temporary directory";
    return;
  }
  const std::string config = dir_.file("prometheus.yml");
  if (!writeFile(config, configText(options))) {
    startError_ = "cannot write " + config;
    return;
  }
  // Chosen before the start because it goes into both run.port and the server's own arguments, and
  // the two must agree.
  const int port = freeLoopbackPort();
  ExporterOptions run;
  run.binary = binary;
  run.listenOnFreePort = false;
  run.port = port;
  run.args = {"--config.file=" + config, "--storage.tsdb.path=" + dir_.file("data"),
              "--web.listen-address=" + loopbackAddress(port)};
  if (options.nativeHistograms) run.args.push_back("--enable-feature=native-histograms");
  process_ = std::make_unique<ExporterProcess>(std::move(run));
  // A failed launch is thus reported through the same string as the earlier failures. process_ is
  // set even then, which is why waitUntilReady() tests both.
  startError_ = process_->startError();
}

PrometheusServer::~PrometheusServer() {
  // A clean stop first, so its storage is closed before the directory goes;
  // the process helper kills it if that does not end it.
  if (process_) process_->stop(SIGTERM);
  process_.reset();
}

// The patience is tested only between tries, so a try begun just before the end may still succeed
// after it; a patience of zero makes no try.
bool PrometheusServer::waitUntilReady(std::chrono::seconds patience) {
  if (!process_ || !startError_.empty()) return false;
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    const auto reply = process_->get("/-/ready", {}, std::chrono::seconds(5));
    if (reply && reply->status == 200) return true;
    // A zero wait only asks whether the process has ended, so a server that dies early does not
    // use up the whole patience.
    if (process_->wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

ApiAnswer PrometheusServer::api(const std::string& endpoint,
                                const std::vector<std::pair<std::string, std::string>>& params) {
  ApiAnswer answer;
  if (!process_) {
    answer.error = "prometheus is not running: " + startError_;
    return answer;
  }
  std::string path = "/api/v1/" + endpoint;
  char separator = '?';
  // The first pair follows a ? and later ones an &, as in /api/v1/query?query=up&time=5.000.
  for (const auto& [name, value] : params) {
    path += separator + urlEncode(name) + "=" + urlEncode(value);
    separator = '&';
  }
  const auto reply = process_->get(path, {}, std::chrono::seconds(30));
  if (!reply) {
    answer.error = "no answer to " + path;
    return answer;
  }
  // The false turns exceptions off: malformed text comes back as a discarded value, and the raw
  // body goes into the error.
  const auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    answer.error = "HTTP " + std::to_string(reply->status) + ", not JSON: " + reply->body;
    return answer;
  }
  // The JSON status decides, not the HTTP code, so a rejected expression keeps Prometheus's own
  // error type and message.
  answer.ok = body.value("status", "") == "success";
  if (answer.ok) {
    answer.data = body.value("data", nlohmann::json());
  } else {
    answer.error = body.value("errorType", "") + ": " + body.value("error", "");
  }
  return answer;
}

ApiAnswer PrometheusServer::query(const std::string& expr, std::optional<double> at) {
  std::vector<std::pair<std::string, std::string>> params{{"query", expr}};
  if (at) {
    char time[64];
    // Three decimals keep milliseconds: 12.3456 is sent as 12.346.
    std::snprintf(time, sizeof time, "%.3f", *at);
    params.emplace_back("time", time);
  }
  return api("query", params);
}

std::vector<std::string> PrometheusServer::logLines() const {
  return process_ ? process_->stderrLines() : std::vector<std::string>{};
}

}  // namespace tessellon::testing
