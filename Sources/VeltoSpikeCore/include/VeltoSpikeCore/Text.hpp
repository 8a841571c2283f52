#pragma once

#include <string>
#include <string_view>
#include <vector>

// Unicode text rules shared by the parsers and the user-facing texts.
namespace velto::text {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD. The result is valid UTF-8.
std::string decodeUtf8Lossy(std::string_view bytes);

// Splits at line feed, vertical tab, form feed, carriage return, U+0085, U+2028 and U+2029; a
// carriage return followed by a line feed is one break. Empty lines are dropped.
std::vector<std::string> nonEmptyLines(std::string_view text);

// Splits at runs of characters with the Unicode White_Space property; empty fields are dropped.
std::vector<std::string> fields(std::string_view text);

// Removes White_Space characters (line breaks included) from both ends.
std::string trimmed(std::string_view text);

// Full Unicode case folding, so that "STRASSE" equals "straße".
std::string caseFolded(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

}  // namespace velto::text
