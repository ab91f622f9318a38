#pragma once

// Helpers shared by the rescorer's source files: texts compared as lower-cased
// user-perceived characters, so a term's side is split once and reused.
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::rescorertext {

using Characters = std::vector<std::u16string>;

// The lower-cased characters of a text, each in composed form.
Characters characters(std::string_view text);
// 1 - edit distance / longer length; 1 when both are empty.
float similarity(const Characters& a, const Characters& b);
// sqrt(min(a, b) / max(a, b)); 1 when both are 0.
float lengthFactor(std::size_t a, std::size_t b);
// Pieces between spaces, empty ones dropped.
std::vector<std::string> splitAtSpaces(std::string_view text);
std::string joined(const std::vector<std::string>& words, std::size_t first, std::size_t count, std::string_view separator);

} // namespace kelvane::rescorertext
