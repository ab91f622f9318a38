#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek::protocol::CommandText {

// Characters with the Unicode White_Space property: tab, line feed, vertical tab, form
// feed, carriage return, space, next line, and the space, line and paragraph separators.
bool isWhiteSpace(char32_t c);

// The text without white space at either end.
std::string_view trimmed(std::string_view text);

// Splits a trimmed line at its first white-space character: the text before it and the
// trimmed text after it. None when the line holds no white space.
std::optional<std::pair<std::string_view, std::string_view>> splitVerb(std::string_view line);

} // namespace tolvek::protocol::CommandText
