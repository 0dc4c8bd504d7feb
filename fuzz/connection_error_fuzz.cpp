// Connection errors shown in logs never carry a piece of the password. The
// password is planted where an operator writes it (a URL's user part or
// query, a key=value string bare or quoted) between text the fuzzer chooses.
// Its letters are bytes of 0x80 and above and nothing else of the string
// has any, so a byte of 0x80 or above in a masked message can only have come
// from the password. The rest of the password is punctuation and blanks, the
// characters that make libpq split a string otherwise than meant; it holds
// no letters, so it cannot spell a keyword, which no masking could tell from
// a keyword. Checked: libpq's own errors of the strings it refuses, any
// slice of such a URL quoted as libpq quotes its parts, and for the strings
// it reads, their settings quoted and unquoted as its connection errors
// show them.

#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/sql/sql.h"

namespace {

using tessellon::fuzz::check;
using tessellon::sql::maskConnectionError;

constexpr std::string_view kPunctuation = " \t!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

bool showsPassword(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  return false;
}

std::string password(FuzzedDataProvider& input) {
  std::string out = "\xe9";
  for (unsigned char c : input.ConsumeRandomLengthString(32)) {
    out.push_back(c >= 0x80 ? static_cast<char>(c) : kPunctuation[c % kPunctuation.size()]);
  }
  return out;
}

// Printable ASCII; a "%" that could start an escape of a byte of 0x80 or
// above is changed, so no part but the password decodes to one.
std::string surrounding(FuzzedDataProvider& input) {
  std::string out;
  for (unsigned char c : input.ConsumeRandomLengthString(48)) {
    out.push_back(static_cast<char>(0x20 + c % 0x5f));
  }
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '%' && std::string_view("89abcdefABCDEF").find(out[i + 1]) != std::string::npos) {
      out[i] = '+';
    }
  }
  return out;
}

std::string quotedForKeyValue(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

void checkMasked(const std::string& message, const std::string& connectionString) {
  const std::string masked = maskConnectionError(message, connectionString);
  check(!showsPassword(masked), "a masked error shows no piece of the password",
        connectionString + "\n  " + message + "\n  " + masked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int form = input.ConsumeIntegralInRange(0, 3);
  const std::string secret = password(input);
  const std::string before = surrounding(input);
  const std::string after = surrounding(input);
  std::string connectionString;
  switch (form) {
    case 0:
      connectionString = "postgresql://" + before + ":" + secret + "@" + after;
      break;
    case 1:
      connectionString = "postgresql://" + before + "?password=" + secret + "&" + after;
      break;
    case 2:
      connectionString = before + " password=" + secret + " " + after;
      break;
    default:
      connectionString = before + " password=" + quotedForKeyValue(secret) + " " + after;
      break;
  }
  const std::size_t from = input.ConsumeIntegralInRange<std::size_t>(0, connectionString.size());
  const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, connectionString.size());

  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) checkMasked(error, connectionString);
    PQfreemem(error);
    // A URL's parts and the whole of it are quoted; key=value errors
    // quote only a keyword, which libpq's own errors above cover.
    if (form <= 1) {
      checkMasked("piece: \"" + connectionString.substr(from, length) + "\"", connectionString);
    }
    return 0;
  }
  // Read: libpq's connection errors quote host names and values, and show
  // the address and the port bare.
  for (auto* o = options; o->keyword; ++o) {
    if (o->val == nullptr || std::string_view(o->keyword) == "password") continue;
    checkMasked(std::string("invalid ") + o->keyword + " value: \"" + o->val +
                    "\"; connection to server at \"" + o->val + "\" (" + o->val + "), port " +
                    o->val + " failed",
                connectionString);
  }
  PQconninfoFree(options);
  return 0;
}
