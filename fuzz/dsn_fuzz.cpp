// The connection strings: the percent-encoding of the user name and password
// in the URL built from the environment, which libpq must read back to
// exactly those values, and the settings shown in logs (password masked, the
// per-database overrides applied), which must read back to the same settings.

#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "collector/dsn.h"
#include "platform/sql/sql.h"

namespace {

using tessellon::fuzz::check;
using Settings = std::map<std::string, std::string>;

// The settings libpq reads from a connection string, or nothing.
std::optional<Settings> parsed(const std::string& text) {
  // The error text is set only on failure, but PQfreemem accepts null, so one call serves both
  // outcomes. The option array is separately owned and is freed once its values have been copied
  // into the map.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return std::nullopt;
  Settings out;
  // The array ends at an entry with a null keyword. Options the string does not set have a null
  // value and stay out of the map, so an unset option differs from one set to empty.
  for (auto* o = options; o->keyword; ++o) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return out;
}

// libpq takes C strings, which a NUL would cut short, and it refuses %00 in a URL, so generated
// text loses its NULs first.
std::string withoutNul(std::string text) {
  std::erase(text, '\0');
  return text;
}

// Decodes by hand, without libpq, so a fault in the encoder cannot hide behind a lenient reader.
// "a@b" has to come out as "a%40b": at i = 1 the digits "40" give '@', and i moves on to the 'b'.
void checkPercentEncode(const std::string& text) {
  const std::string encoded = tessellon::collector::percentEncode(text);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c != '%') {
      check(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
                c == '~',
            "only unreserved characters are written bare", encoded);
      decoded += c;
      continue;
    }
    check(i + 2 < encoded.size(), "an escape has two digits", encoded);
    const std::string digits = encoded.substr(i + 1, 2);
    // Checked before std::stoi, which then gets two hex digits and cannot throw.
    check(digits.find_first_not_of("0123456789ABCDEF") == std::string::npos,
          "escapes are upper-case hex", encoded);
    decoded += static_cast<char>(std::stoi(digits, nullptr, 16));
    i += 2;
  }
  check(decoded == text, "decoding gives the text back", text);
}

// User and password are the fuzzed parts; the other settings are fixed so that a stray separator
// leaking out of either one shows up as a changed host, port or database.
void checkSplitDsn(const std::string& user, const std::string& password) {
  const std::map<std::string, std::string> variables{
      {"SQL_EXPORTER_USER", user},          {"SQL_EXPORTER_PASS", password},
      {"SQL_EXPORTER_HOST", "db.example"},  {"SQL_EXPORTER_PORT", "5432"},
      {"SQL_EXPORTER_DB_NAME", "postgres"},
  };
  // The lookup dereferences what it finds, so each name SplitDSN asks for has to be a key of the
  // map above.
  const std::string url = tessellon::collector::SplitDSN(
      [&](const char* name) { return variables.find(name)->second; });
  auto settings = parsed(url);
  check(settings.has_value(), "libpq reads the built URL", url);
  // A missing setting reads as empty, so an empty user or password passes whether libpq reports it
  // as empty or leaves it unset.
  auto value = [&](const char* key) { return settings->contains(key) ? (*settings)[key] : ""; };
  check(value("user") == user, "libpq reads the user name back unchanged", url);
  check(value("password") == password, "libpq reads the password back unchanged", url);
  // sslmode is not among the variables, so "disable" has to come from SplitDSN itself.
  check(value("host") == "db.example" && value("port") == "5432" && value("dbname") == "postgres" &&
            value("sslmode") == "disable",
        "host, port, database and sslmode as given", url);
}

void checkShown(const std::string& connectionString,
                const std::vector<std::pair<std::string, std::string>>& overrides) {
  const std::string masked = tessellon::sql::describe(connectionString, {});
  const std::string shown = tessellon::sql::describe(connectionString, overrides);
  auto given = parsed(connectionString);
  if (!given) {
    // Overrides must make no difference here: the text shown is the same with and without them,
    // and does not itself parse as a connection string.
    check(!parsed(masked) && shown == masked, "a string that does not parse is not shown", shown);
    return;
  }
  Settings expected = *given;
  if (expected.contains("password")) expected["password"] = "********";
  check(parsed(masked) == expected, "the masked string reads back to the same settings", masked);

  for (const auto& [key, value] : overrides) {
    // An empty override leaves the string's own setting in place, and of several for one key the
    // last non-empty one counts.
    if (!value.empty()) expected[key] = value;
  }
  // Masked a second time because an override may have just set or replaced the password.
  if (expected.contains("password")) expected["password"] = "********";
  check(parsed(shown) == expected, "the described settings read back with the overrides", shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string user = withoutNul(input.ConsumeRandomLengthString(64));
  const std::string password = withoutNul(input.ConsumeRandomLengthString(64));
  checkPercentEncode(user);
  checkSplitDsn(user, password);

  // The index range below, 0 to 5, has to follow the length of this list. "password" is in it so
  // that overrides are tested for masking too.
  static const char* const keys[] = {"dbname",           "host",    "user", "options",
                                     "application_name", "password"};
  std::vector<std::pair<std::string, std::string>> overrides;
  for (int n = input.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    overrides.emplace_back(keys[input.ConsumeIntegralInRange(0, 5)],
                           withoutNul(input.ConsumeRandomLengthString(32)));
  }
  // Taken last, since it uses up all the input that is left.
  checkShown(withoutNul(input.ConsumeRemainingBytesAsString()), overrides);
  return 0;
}
