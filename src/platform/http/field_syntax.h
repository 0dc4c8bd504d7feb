#pragma once

// The small grammar pieces of HTTP/1.1 messages: tokens, field values, lists
// and the chunk extensions, read exactly as the protocol writes them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellon::http {

bool isTokenChar(unsigned char c);
bool isToken(std::string_view text);
// Field values: visible characters, blanks, and bytes past ASCII.
bool isValueText(std::string_view text);
std::string_view trimBlanks(std::string_view text);
std::string lowered(std::string_view text);

// The elements of a comma-separated list, blanks trimmed, empty ones left out.
std::vector<std::string_view> listElements(std::string_view value);

// A field line: a token name, the colon right after it, the value without
// the blanks around it. Folded lines and blanks before the colon are refused.
std::optional<std::pair<std::string_view, std::string_view>> fieldLine(std::string_view line);

int hexValue(char c);

// 1*DIGIT, no sign, no blank; none when it is not. A value too large to
// hold reads as the largest one.
std::optional<unsigned long long> decimalLength(std::string_view text);

// A chunk-size line without its CRLF: hex digits, then any number of
// `BWS ";" BWS name [BWS "=" BWS value]` extensions, names tokens and values
// tokens or quoted strings. None when it is not, or the size is too large.
std::optional<unsigned long long> chunkSize(std::string_view line);

}  // namespace tessellon::http
