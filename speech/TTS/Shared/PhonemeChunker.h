#pragma once

#include <set>
#include <string>
#include <vector>

namespace kelvane::PhonemeChunker {

// "," "." ";" ":" "!" "?", the horizontal ellipsis and the em dash.
const std::set<std::string>& defaultBoundaryPunctuation();

// A phoneme (or text) string cut into pieces of at most `maxLength` characters (extended
// grapheme clusters), in order, each trimmed of white space and line breaks, none empty. A
// cut falls just after the last white space or boundary mark of a window when there is one
// (the mark stays with the text before it), else hard at the window's end. `maxLength`
// below 1 is refused with std::invalid_argument. Pure; callable from any thread.
std::vector<std::string> chunk(const std::string& text, int maxLength,
                               const std::set<std::string>& boundaryPunctuation = defaultBoundaryPunctuation());

} // namespace kelvane::PhonemeChunker
