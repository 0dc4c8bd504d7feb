#pragma once

// The connection keywords libpq knows, and the words that are a slip of one:
// what the masking of connection errors takes for an option's name rather
// than a piece of a password.

#include <string_view>

namespace tessellon::sql::detail {

// Whether libpq knows the word as a connection keyword.
bool isKnownKeyword(std::string_view word);

// Whether the word, unknown to libpq, is a known keyword with one slip: a
// letter missing, added, changed or two letters swapped, or only the case
// changed. Words shorter than four letters are not taken for one, as they
// are as likely a piece of a password.
bool isMisspeltKeyword(std::string_view word);

// A known keyword or a misspelt one: the name of an option.
bool namesOption(std::string_view word);

}  // namespace tessellon::sql::detail
