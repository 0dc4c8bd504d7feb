/*
 * Parses Accept and Accept-Encoding headers into weighted entries and picks from them. Both go
 * through parseList, which splits at commas, and parseEntry, which splits each entry at
 * semicolons. The entries hold views into the header text, so that text must outlive them.
 */
#include "platform/metrics/negotiate.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace tessellon::metrics {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Calls f with each trimmed part, empty ones included: "a,,b" gives "a", "" and "b", and an empty
// s gives one empty part.
template <class F>
void forEachPart(std::string_view s, char separator, F&& f) {
  while (true) {
    std::size_t at = s.find(separator);
    f(trim(s.substr(0, at)));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// One entry of an Accept or Accept-Encoding header: its value before the
// first ';' and its parameters.
struct Entry {
  std::string_view value;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  double q = 1;

  // Returns the first match when a parameter is repeated.
  std::optional<std::string_view> param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
  }
};

// An unreadable q leaves the entry at the default weight of 1.
Entry parseEntry(std::string_view text) {
  Entry e;
  bool first = true;
  forEachPart(text, ';', [&](std::string_view part) {
    if (first) {
      e.value = part;
      first = false;
      return;
    }
    std::size_t eq = part.find('=');
    // Without '=' eq is npos, so the key is the whole part and the value is empty.
    std::string_view key = trim(part.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? "" : trim(part.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (equalsIgnoringCase(key, "q")) {
      double q;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      // The number must fill the whole value: "0.5" is taken, "0.5x" is not. NaN fails q >= 0,
      // which also keeps it out of the sort in negotiate.
      if (ec == std::errc() && end == value.data() + value.size() && q >= 0) e.q = q;
      return;
    }
    e.params.emplace_back(key, value);
  });
  return e;
}

std::vector<Entry> parseList(std::string_view header) {
  std::vector<Entry> entries;
  forEachPart(header, ',', [&](std::string_view part) {
    if (!part.empty()) entries.push_back(parseEntry(part));
  });
  return entries;
}

std::optional<Format> protobufEncoding(std::string_view encoding) {
  if (encoding == "delimited") return Format::ProtoDelimited;
  if (encoding == "text") return Format::ProtoText;
  if (encoding == "compact-text") return Format::ProtoCompactText;
  return std::nullopt;
}

}  // namespace

Format negotiate(std::string_view accept) {
  std::vector<Entry> entries = parseList(accept);
  // Stable, so equal weights keep header order. With "text/plain;q=0.5,
  // application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"
  // the second entry has the default weight 1, moves to the front and gives ProtoDelimited.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.q > b.q; });
  for (const Entry& e : entries) {
    // Weights fall from here on, so the remaining entries are refused as well.
    if (e.q <= 0) break;
    // Media type and parameter names ignore case, parameter values do not. A missing proto is an
    // empty optional, which never equals the text.
    if (equalsIgnoringCase(e.value, "application/vnd.google.protobuf") &&
        e.param("proto") == "io.prometheus.client.MetricFamily") {
      // An unknown or missing encoding does not end the search; the next entry gets its turn.
      if (auto format = protobufEncoding(e.param("encoding").value_or(""))) return *format;
    }
    if (equalsIgnoringCase(e.value, "text/plain")) {
      auto version = e.param("version");
      if (!version || *version == "0.0.4") return Format::Text;
    }
  }
  return Format::Text;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  // Listing gzip is enough, whatever other parameters follow it, unless a
  // gzip entry weighs it 0 ("not acceptable"). A "*" entry never adds gzip,
  // and "*;q=0" refuses only the codings that are not listed.
  bool listed = false;
  for (const Entry& e : parseList(acceptEncoding)) {
    if (!equalsIgnoringCase(e.value, "gzip")) continue;
    // One refusal outweighs any listing before or after it: "gzip, gzip;q=0" gives false.
    if (e.q <= 0) return false;
    listed = true;
  }
  return listed;
}

}  // namespace tessellon::metrics
