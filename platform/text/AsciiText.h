#pragma once

#include <string>
#include <string_view>

namespace tolvek::text {

// ASCII letters lower-cased, every other byte kept: for comparing with our own ASCII names
// and markers (verbs, file names, bundle identifiers), whatever the process locale.
std::string lowercased(std::string_view text);

// The text without the given characters at either end (by default ASCII blanks and line
// ends).
std::string_view trimmed(std::string_view text, std::string_view characters = " \t\r\n");

} // namespace tolvek::text
