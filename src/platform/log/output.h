#pragma once

// Where the process-wide logger writes, and in which form. Start-up sets it
// once from the logging settings; tests point it at a pipe.

#include <memory>
#include <string_view>

#include "platform/log/syslog.h"

namespace tessellon::log {

struct Output {
  int fd = 2;                      // standard error; the form is chosen at the first entry
  bool json = false;               // JSON objects instead of text lines
  std::unique_ptr<Syslog> syslog;  // when set, each entry goes there as well
};

void setOutput(Output output);

// Writes all of text to fd, in as few calls as the kernel allows; failures
// are dropped, since there is nowhere left to report them.
void writeAll(int fd, std::string_view text);

}  // namespace tessellon::log
