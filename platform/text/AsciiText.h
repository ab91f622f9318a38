#pragma once

#include <string>
#include <string_view>

namespace tolvek::text {

// ASCII letters lower-cased, every other byte kept: for comparing with our own ASCII names
// and markers (verbs, file names, bundle identifiers), whatever the process locale. The C
// library's tolower and toupper follow the locale a host process set: a Turkish one maps
// "I" to itself (its lower case is the dotless i), which would break every such key.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// One byte: an ASCII letter in the other case, anything else as it is.
constexpr char lowercased(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char uppercased(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The text without the given characters at either end (by default ASCII blanks and line
// ends).
std::string_view trimmed(std::string_view text, std::string_view characters = " \t\r\n");

} // namespace tolvek::text
