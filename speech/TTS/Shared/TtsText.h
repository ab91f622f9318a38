#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::TtsText {

// Character tests and trimming shared by the text front ends, on UTF-8 text. A character
// (extended grapheme cluster) is judged by its first scalar, as Unicode's properties give it.

// Without leading and trailing space separators (Zs) and tabs.
std::string trimmingSpacesAndTabs(std::string_view text);
// Without leading and trailing space separators, tabs and line breaks (U+000A to U+000D,
// U+0085, U+2028, U+2029).
std::string trimmingWhitespacesAndNewlines(std::string_view text);

// The first scalar of a text (U+FFFD for a malformed sequence, 0 for an empty text).
char32_t firstScalar(std::string_view text);
bool isLetter(char32_t scalar);     // Alphabetic
bool isNumber(char32_t scalar);     // any numeric type
bool isWhitespace(char32_t scalar); // White_Space

// The pieces between the separators, empty pieces dropped.
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator);

// Whether any scalar of the text has a numeric value.
bool containsNumber(std::string_view text);

} // namespace kelvane::TtsText
