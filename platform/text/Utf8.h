#pragma once

#include <string>
#include <string_view>

namespace tolvek::text {

// Valid UTF-8 stays as it is; every byte sequence that is not valid UTF-8 becomes U+FFFD,
// one per maximal invalid subpart, so text from outside is never dropped.
std::string sanitizeUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void appendUtf8(std::string &out, char32_t scalar);

// Every occurrence of `from` (not empty) replaced by `to`, left to right, without rescanning
// what was put in.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

} // namespace tolvek::text
