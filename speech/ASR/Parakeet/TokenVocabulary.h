#pragma once

#include <string>
#include <unordered_map>

namespace kelvane {

// Token id to its vocabulary piece; a piece starting with "▁" (U+2581) begins a word.
using TokenVocabulary = std::unordered_map<int, std::string>;

} // namespace kelvane
