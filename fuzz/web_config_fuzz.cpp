// The web configuration file over arbitrary YAML: nothing escapes as an
// exception, an error never shows a bcrypt hash of the file, and what is
// accepted holds only what the format allows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "check.h"
#include "platform/http/message.h"
#include "platform/web/web_config.h"

namespace {

using namespace tessellon::http;
using tessellon::fuzz::check;

// Compiled once, on the first call. The reference stays valid for the whole run, which the regex
// iterator below relies on, as it keeps a pointer to the pattern.
const std::regex& bcryptPattern() {
  static const std::regex pattern(R"(\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53})");
  return pattern;
}

void checkAccepted(const WebConfig& config, const std::string& text) {
  for (const BasicAuthUser& user : config.basicAuthUsers) {
    // Basic authentication splits the credentials at the first colon, so a user name holding one
    // could never be matched.
    check(user.name.find(':') == std::string::npos, "no colon in a user name", text);
    check(std::regex_match(user.bcryptHash, bcryptPattern()), "only bcrypt hashes", text);
    // After the four characters "$2b$" come the two cost digits: "$2b$12$" gives 12. The pattern
    // lets 00 to 99 through, so the range needs its own check.
    const int cost = std::stoi(user.bcryptHash.substr(4, 2));
    check(cost >= 4 && cost <= 31, "a cost of 04 to 31", text);
  }
  static const char* const settable[] = {"Strict-Transport-Security", "X-Content-Type-Options",
                                         "X-Frame-Options", "X-XSS-Protection",
                                         "Content-Security-Policy"};
  for (std::size_t i = 0; i < config.headers.size(); ++i) {
    const auto& [name, value] = config.headers[i];
    check(std::find(std::begin(settable), std::end(settable), name) != std::end(settable),
          "only the settable headers, canonically spelt", text);
    // The bytes are taken as unsigned, so those from 0x80 up pass instead of looking negative. A
    // carriage return or line feed would end the header early.
    for (unsigned char c : value)
      check(c >= 0x20 && c != 0x7f, "no control byte in a header", text);
    // Each header is compared with the ones before it, which covers every pair once.
    for (std::size_t j = 0; j < i; ++j)
      check(config.headers[j].first != name, "each header once", text);
  }
  if (config.tls) {
    check(!config.tls->certFile.empty() && !config.tls->keyFile.empty(),
          "TLS has a certificate and a key", text);
    // The parser is given an absolute directory, so even a relative name in the YAML must come out
    // starting with a slash.
    for (const std::string* file : {&config.tls->certFile, &config.tls->keyFile}) {
      check(file->starts_with("/"), "files are taken relative to the file's directory", *file);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseWebConfig(text, "/etc/tessellon");
  if (parsed.ok()) {
    checkAccepted(parsed.value, text);
    return 0;
  }
  check(!parsed.error->message.empty(), "an error says something", text);
  // Searches the raw text rather than parsed users, so a hash counts wherever it stands, even in a
  // YAML comment or under a wrong key.
  for (std::sregex_iterator it(text.begin(), text.end(), bcryptPattern()), end; it != end; ++it) {
    check(parsed.error->message.find(it->str()) == std::string::npos,
          "an error never shows a hash of the file", parsed.error->message);
  }
  return 0;
}
