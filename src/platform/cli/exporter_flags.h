#pragma once

// The exporter's own command line: its flags in their order, with their help
// texts and defaults, and the logging settings applied once all were read.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cli/parser.h"
#include "platform/cli/version.h"
#include "platform/log/syslog.h"

namespace tessellon::cli {

struct ExporterFlags {
  std::string listenAddress;
  std::string metricPath;
  std::string logLevel;
  std::string logFormat;
  bool disableDefaultMetrics = true;
  std::string webConfigFile;  // empty: plain HTTP, no authentication
  // Seconds taken off the scrape timeout a request carries.
  double timeoutOffset = 0.25;
  // Seconds a request's head may take to arrive, and a kept-alive
  // connection may idle; 0: no limit.
  double readHeaderTimeout = 0;
  double idleTimeout = 0;
  // Seconds a request's body may take to arrive after its head; 0: as long
  // as the head may.
  double readBodyTimeout = 0;
  // What one request may bring at most.
  std::size_t maxHeaderFields = 100;
  unsigned long long maxRequestBodyBytes = 16 * 1024 * 1024;
  // Mebibytes all client connections together may hold; 0: no ceiling.
  std::size_t connectionMemory = 256;
  // Scrapes from one client address that may wait their turn; 0: no bound.
  std::size_t waitingScrapesPerClient = 256;
};

// Parses argv, filling flags. On Continue the log level and then the log
// target have been applied; a failure of either is reported as a
// command-line error. Help and version leave the logger as it was.
Outcome parseExporterFlags(int argc, const char* const* argv, ExporterFlags& flags,
                           std::ostream& err,
                           const std::vector<std::string>& syslogPaths = log::defaultSyslogPaths());

}  // namespace tessellon::cli
