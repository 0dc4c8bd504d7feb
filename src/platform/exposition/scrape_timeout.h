#pragma once

// The deadline a scrape asks for: Prometheus sends its scrape timeout with
// every request, in X-Prometheus-Scrape-Timeout-Seconds.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/deadline.h"
#include "platform/http/message.h"

namespace tessellon::http {

inline constexpr std::string_view scrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// How much earlier than the client gives up the answer should be ready, by
// default: time to encode and send it.
inline constexpr std::chrono::duration<double> defaultTimeoutOffset{0.25};

// The request's arrival plus the header's seconds minus the offset, or plus a
// tenth of the header's seconds when the offset leaves no time. None without
// the header, or when its value is not a positive finite number (a debug
// line says so). Its error reads "scrape deadline of 9.75s exceeded".
std::optional<Deadline> scrapeDeadline(const Request& request,
                                       std::chrono::duration<double> offset);

// The same point in time, for a request waiting its turn; nothing is logged.
std::optional<std::chrono::steady_clock::time_point> scrapeDeadlineAt(
    const Request& request, std::chrono::duration<double> offset);

// A positive finite number of seconds, or none.
std::optional<double> parseTimeoutSeconds(std::string_view text);

}  // namespace tessellon::http
