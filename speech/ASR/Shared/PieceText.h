#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The mark sentencepiece vocabularies put before a piece that begins a word (U+2581).
inline constexpr std::string_view wordMark = "\u2581";

// The text without leading and trailing spaces and tabs (line breaks stay).
std::string trimSpacesAndTabs(std::string_view text);

// Pieces joined with nothing between them, every word mark "▁" (U+2581) turned into a
// space, then trimmed of spaces and tabs.
std::string joinPieces(const std::vector<std::string>& pieces);

} // namespace kelvane
