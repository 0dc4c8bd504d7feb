// Connection settings shown in logs, never with the password.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/keywords.h"
#include "platform/sql/pq.h"
#include "platform/sql/sql.h"

namespace tessellon::sql {
namespace {

constexpr const char* kUnparsable = "(connection string not shown: it does not parse)";
constexpr const char* kMask = "********";

// A value as libpq reads it back: bare when it is a simple word, otherwise in
// single quotes with backslash escapes.
std::string conninfoValue(std::string_view value) {
  bool bare = !value.empty() && value.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos;
  if (bare) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// The settings the string gives, in libpq's order, or false when it does not
// parse.
bool parsed(std::string_view connectionString, Settings& out) {
  char* error = nullptr;
  detail::ConninfoPtr options(PQconninfoParse(std::string(connectionString).c_str(), &error));
  PQfreemem(error);
  if (!options) return false;
  for (auto* o = options.get(); o->keyword; ++o) {
    if (o->val) out.emplace_back(o->keyword, o->val);
  }
  return true;
}

std::string render(const Settings& settings) {
  std::string out;
  for (const auto& [key, value] : settings) {
    if (!out.empty()) out.push_back(' ');
    out += key + "=" + (key == "password" ? std::string(kMask) : conninfoValue(value));
  }
  return out;
}

// Quoted pieces that are the message's own punctuation, not the string's
// (":" and "/" as libpq names what it expected in a URL).
bool punctuation(std::string_view quoted) {
  return quoted == "=" || quoted == "]" || quoted == ":" || quoted == "/";
}

// The message up to its first quoted piece, then a mask. libpq's messages
// that quote punctuation before the string's piece keep those words: only
// at the start, where no text of the string can come first.
std::string cutAtFirstQuote(std::string_view message) {
  static constexpr std::string_view ownStarts[] = {
      "missing \"=\" after \"",
      "missing key/value separator \"=\" in URI query parameter: \"",
      "extra key/value separator \"=\" in URI query parameter: \"",
      "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"",
  };
  for (std::string_view start : ownStarts) {
    if (message.starts_with(start)) return std::string(start) + kMask + "\"";
  }
  const std::size_t open = message.find('"');
  if (open == std::string_view::npos) return std::string(message);
  return std::string(message.substr(0, open)) + "\"" + kMask + "\"";
}

// The message with each quoted piece the test picks replaced by a mask.
template <typename Secret>
std::string maskPieces(std::string_view message, Secret secret) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = message.find('"', from);
    const std::size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) {
      out.append(message.substr(from));
      return out;
    }
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    out.append(message.substr(from, open - from));
    if (secret(quoted)) {
      out.append("\"").append(kMask).append("\"");
    } else {
      out.append(message.substr(open, close - open + 1));
    }
    from = close + 1;
  }
}

bool isBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text beside a flag per character: whether it could be password text.
struct View {
  std::string text;
  std::vector<bool> secret;
};

// The URL's text with each valid %XX decoded, a decoded character secret
// when any of the characters it came from is.
View percentDecoded(const View& raw) {
  View out;
  for (std::size_t i = 0; i < raw.text.size(); ++i) {
    if (raw.text[i] == '%' && i + 2 < raw.text.size() && hexDigit(raw.text[i + 1]) >= 0 &&
        hexDigit(raw.text[i + 2]) >= 0) {
      out.text.push_back(
          static_cast<char>(hexDigit(raw.text[i + 1]) * 16 + hexDigit(raw.text[i + 2])));
      out.secret.push_back(raw.secret[i] || raw.secret[i + 1] || raw.secret[i + 2]);
      i += 2;
    } else {
      out.text.push_back(raw.text[i]);
      out.secret.push_back(raw.secret[i]);
    }
  }
  return out;
}

void markSecret(View& view, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < view.secret.size(); ++i) view.secret[i] = true;
}

// Where a URL's password could be: anywhere from the first ":" after the
// scheme to the last "@" (libpq ends the user part at the first "@" or "/",
// the operator at the last "@"), and in any query parameter named
// password..., running on over the following parameters up to one that
// sets a known or misspelt keyword (an unencoded "&" in the password splits
// it there).
void markUrlPassword(View& raw, std::size_t schemeEnd) {
  const std::string& s = raw.text;
  const std::size_t at = s.rfind('@');
  const std::size_t colon = s.find(':', schemeEnd);
  if (at != std::string::npos && at >= schemeEnd && colon < at) markSecret(raw, colon + 1, at);

  // Any "?" may start the query when the password holds one.
  std::vector<std::size_t> starts;
  for (std::size_t i = schemeEnd; i < s.size(); ++i) {
    if (s[i] == '?' || s[i] == '&') starts.push_back(i + 1);
  }
  bool running = false;
  for (const std::size_t from : starts) {
    const std::size_t to = std::min(s.find('&', from), s.size());
    const std::size_t equals = std::min(s.find('=', from), to);
    View key{s.substr(from, equals - from), std::vector<bool>(equals - from, false)};
    const std::string name = percentDecoded(key).text;
    if (name == "password" && equals < to) {
      markSecret(raw, equals + 1, to);
      running = true;
      continue;
    }
    if (name.starts_with("password")) {
      running = true;
    } else if (equals < to && detail::namesOption(name)) {
      running = false;
    }
    if (running) markSecret(raw, from, to);
  }
}

// The same by the text alone, for a string whose quotes libpq pairs
// otherwise than meant (host=' password='...'): after each "password" and
// its "=", up to the next known or misspelt keyword with its "=" that
// follows a blank.
void markPasswordText(View& raw) {
  const std::string& s = raw.text;
  auto setsKnownKeyword = [&](std::size_t at) {
    std::size_t end = at;
    while (end < s.size() && !isBlank(s[end]) && s[end] != '=') ++end;
    std::size_t j = end;
    while (j < s.size() && isBlank(s[j])) ++j;
    return end > at && j < s.size() && s[j] == '=' &&
           detail::namesOption(std::string_view(s).substr(at, end - at));
  };
  for (std::size_t at = s.find("password"); at != std::string::npos;
       at = s.find("password", at + 1)) {
    std::size_t from = at + std::string_view("password").size();
    while (from < s.size() && isBlank(s[from])) ++from;
    if (from == s.size() || s[from] != '=') continue;
    std::size_t to = from + 1;
    while (to < s.size() && !(isBlank(s[to - 1]) && setsKnownKeyword(to))) ++to;
    markSecret(raw, from + 1, to);
  }
}

// A key=value string read as libpq reads it: the value of
// each password keyword, and after it every word up to the next known
// keyword with its "=", which a password with a blank and no quotes would
// leave there. A misspelt keyword with its "=" ends it as well: that is the
// operator's option, and its name is what the error has to show.
void markKeyValuePassword(View& raw) {
  const std::string& s = raw.text;
  std::size_t i = 0;
  bool running = false;
  std::size_t runFrom = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i == s.size()) break;
    const std::size_t wordStart = i;
    while (i < s.size() && !isBlank(s[i]) && s[i] != '=') ++i;
    const std::string_view keyword(s.data() + wordStart, i - wordStart);
    std::size_t j = i;
    while (j < s.size() && isBlank(s[j])) ++j;
    const bool hasValue = j < s.size() && s[j] == '=';
    if (running && hasValue && detail::namesOption(keyword)) {
      markSecret(raw, runFrom, wordStart);
      running = false;
    }
    if (!hasValue) continue;
    i = j + 1;
    while (i < s.size() && isBlank(s[i])) ++i;
    const std::size_t valueStart = i;
    if (i < s.size() && s[i] == '\'') {
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        if (s[i] == '\\') ++i;
      }
      i = std::min(i + 1, s.size());
    } else {
      for (; i < s.size() && !isBlank(s[i]); ++i) {
        if (s[i] == '\\') ++i;
      }
      i = std::min(i, s.size());
    }
    if (keyword == "password" && !running) {
      running = true;
      runFrom = valueStart;
    }
  }
  if (running) markSecret(raw, runFrom, s.size());
  markPasswordText(raw);
}

// The stretches of the view that could be password text.
std::vector<std::string_view> stretches(const View& view) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < view.text.size();) {
    if (!view.secret[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < view.text.size() && view.secret[end]) ++end;
    out.push_back(std::string_view(view.text).substr(i, end - i));
    i = end;
  }
  return out;
}

// Whether the quoted piece could hold password text: it holds a whole
// stretch of possible password text, or it occurs in the string (as written
// or percent-decoded) where password text could be, or nowhere at all, so
// that where it came from is unknown.
bool couldHoldPassword(std::string_view piece, const std::vector<View>& views) {
  if (piece.empty()) return false;
  bool found = false;
  for (const View& view : views) {
    for (std::string_view stretch : stretches(view)) {
      if (piece.find(stretch) != std::string_view::npos) return true;
    }
    for (std::size_t at = view.text.find(piece); at != std::string::npos;
         at = view.text.find(piece, at + 1)) {
      found = true;
      for (std::size_t k = at; k < at + piece.size(); ++k) {
        if (view.secret[k]) return true;
      }
    }
  }
  return !found;
}

std::size_t schemeLength(std::string_view connectionString) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (connectionString.starts_with(scheme)) return scheme.size();
  }
  return 0;
}

// The string with the places its password could be marked.
View markedPassword(std::string_view connectionString) {
  View raw{std::string(connectionString), std::vector<bool>(connectionString.size(), false)};
  if (const std::size_t scheme = schemeLength(connectionString)) {
    markUrlPassword(raw, scheme);
  } else {
    markKeyValuePassword(raw);
  }
  return raw;
}

// Whether libpq may have read pieces of a URL's password as other settings
// (a bare "@" or "/" in it ends the user part early, a "[" before it makes
// it part of a host address): then the other settings change when the
// password is replaced by plain letters. Its connection errors would show
// those pieces, some unquoted.
bool splitsPassword(std::string_view connectionString) {
  if (schemeLength(connectionString) == 0) return false;
  const View raw = markedPassword(connectionString);
  std::string plain = raw.text;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (raw.secret[i]) plain[i] = 'Z';
  }
  Settings given;
  Settings replaced;
  if (!parsed(connectionString, given) || !parsed(plain, replaced)) return true;
  auto withoutPassword = [](Settings& settings) {
    std::erase_if(settings, [](const auto& setting) { return setting.first == "password"; });
  };
  withoutPassword(given);
  withoutPassword(replaced);
  return given != replaced;
}

// The error of a string libpq refused: it quotes keywords, parameters or the
// whole URL. A piece that could hold password text is masked, the rest kept.
std::string maskRefused(std::string_view message, std::string_view connectionString) {
  const View raw = markedPassword(connectionString);
  std::vector<View> views{raw};
  if (schemeLength(connectionString) > 0) views.push_back(percentDecoded(raw));
  // A double quote in what libpq may quote would shift the quoted pieces:
  // then none is trusted.
  for (const View& view : views) {
    if (view.text.find('"') != std::string::npos) return cutAtFirstQuote(message);
  }
  return maskPieces(message, [&](std::string_view quoted) {
    return !punctuation(quoted) && couldHoldPassword(quoted, views);
  });
}

}  // namespace

std::string maskConnectionError(std::string_view message, std::string_view connectionString) {
  Settings settings;
  if (!parsed(connectionString, settings)) return maskRefused(message, connectionString);
  if (splitsPassword(connectionString)) return cutAtFirstQuote(message);
  // The password as libpq read it, and as it is written.
  std::vector<std::string> secrets;
  for (const auto& [key, value] : settings) {
    if (key == "password" && !value.empty()) secrets.push_back(value);
  }
  const View raw = markedPassword(connectionString);
  for (std::string_view written : stretches(raw)) secrets.emplace_back(written);
  if (secrets.empty()) return std::string(message);
  // A password with a double quote in it would end a quoted piece early:
  // then no quoted piece is trusted.
  for (const std::string& secret : secrets) {
    if (secret.find('"') != std::string::npos) return cutAtFirstQuote(message);
  }
  return maskPieces(message, [&](std::string_view quoted) {
    return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
      return quoted.find(s) != std::string_view::npos;
    });
  });
}

std::string describe(std::string_view connectionString, const Settings& overrides) {
  Settings settings;
  if (!parsed(connectionString, settings)) return kUnparsable;
  for (const auto& [key, value] : overrides) {
    if (value.empty()) continue;  // libpq ignores empty values too
    bool replaced = false;
    for (auto& setting : settings) {
      if (setting.first == key) {
        setting.second = value;
        replaced = true;
      }
    }
    if (!replaced) settings.emplace_back(key, value);
  }
  return render(settings);
}

namespace {

// The value a setting takes: the string's, or when it leaves it empty
// libpq's default, which its PG* environment variables decide.
std::string valueOf(const Settings& given, const Settings& defaults, std::string_view key) {
  for (const Settings* settings : {&given, &defaults}) {
    for (const auto& [name, value] : *settings) {
      if (name == key && !value.empty()) return value;
    }
  }
  return "";
}

Settings settingsOf(const PQconninfoOption* options) {
  Settings out;
  for (auto* o = options; o && o->keyword; ++o) {
    if (o->val) out.emplace_back(o->keyword, o->val);
  }
  return out;
}

}  // namespace

Result<ConnectionTarget> connectionTarget(std::string_view connectionString) {
  const std::string text(connectionString);
  char* error = nullptr;
  detail::ConninfoPtr options(PQconninfoParse(text.c_str(), &error));
  const std::string refusal = detail::trimmed(error);
  PQfreemem(error);
  if (!options) {
    return {{}, Error{"libpq refuses it: " + maskConnectionError(refusal, connectionString)}};
  }
  if (splitsPassword(connectionString)) {
    return {
        {},
        Error{
            "libpq would read pieces of its credentials as other settings (write \"@\" as %40 and "
            "\"/\" as %2F in them)"}};
  }
  const Settings given = settingsOf(options.get());
  detail::ConninfoPtr defaultOptions(PQconndefaults());
  const Settings defaults = settingsOf(defaultOptions.get());
  auto value = [&](std::string_view key) { return valueOf(given, defaults, key); };
  ConnectionTarget target;
  target.host = value("host");
  if (target.host.empty()) target.host = value("hostaddr");
  target.port = value("port");
  target.user = value("user");
  target.dbname = value("dbname");
  if (target.dbname.empty()) target.dbname = target.user;
  target.service = value("service");
  return {std::move(target), std::nullopt};
}

}  // namespace tessellon::sql
