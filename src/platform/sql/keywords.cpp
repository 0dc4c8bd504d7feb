/*
 * Matches words against the connection keywords libpq reports, first exactly, then lowercased and
 * allowing one slip. The keyword set is built on first use and shared by later lookups.
 */
#include "platform/sql/keywords.h"

#include <cctype>
#include <functional>
#include <set>
#include <string>

#include "platform/sql/pq.h"

namespace tessellon::sql::detail {
namespace {

const std::set<std::string, std::less<>>& knownKeywords() {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> out;
    // PQconndefaults returns null when out of memory; the set then stays empty for good and no
    // word matches.
    ConninfoPtr defaults(PQconndefaults());
    for (auto* o = defaults.get(); o && o->keyword; ++o) out.emplace(o->keyword);
    return out;
  }();
  return keywords;
}

std::string lowered(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a and b differ by at most one edit: a letter inserted, deleted or
// changed, or two neighbours swapped.
bool oneSlipApart(std::string_view a, std::string_view b) {
  // With a the longer, the size difference cannot wrap and an insertion is handled as a deletion.
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() - b.size() > 1) return false;
  std::size_t i = 0;
  while (i < b.size() && a[i] == b[i]) ++i;
  if (i == b.size()) return true;
  // For "password" and "pasword" i stops at 3, and both rests are "word".
  if (a.size() != b.size()) return a.substr(i + 1) == b.substr(i);
  if (a.substr(i + 1) == b.substr(i + 1)) return true;
  return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
         a.substr(i + 2) == b.substr(i + 2);
}

}  // namespace

bool isKnownKeyword(std::string_view word) {
  return knownKeywords().contains(word);
}

bool isMisspeltKeyword(std::string_view word) {
  if (word.size() < 4 || isKnownKeyword(word)) return false;
  // "Host" fails the exact lookup but matches here with zero edits.
  const std::string low = lowered(word);
  for (const std::string& known : knownKeywords()) {
    if (oneSlipApart(low, known)) return true;
  }
  return false;
}

bool namesOption(std::string_view word) {
  return isKnownKeyword(word) || isMisspeltKeyword(word);
}

}  // namespace tessellon::sql::detail
