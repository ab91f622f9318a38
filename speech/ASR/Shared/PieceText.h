#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The text without leading and trailing spaces and tabs (line breaks stay).
std::string trimSpacesAndTabs(std::string_view text);

// Pieces joined with nothing between them, every word mark "▁" (U+2581) turned into a
// space, then trimmed of spaces and tabs.
std::string joinPieces(const std::vector<std::string>& pieces);

} // namespace kelvane
