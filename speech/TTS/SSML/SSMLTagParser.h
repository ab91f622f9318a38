#pragma once

#include "speech/TTS/SSML/SSMLParsedTag.h"

#include <string>
#include <vector>

namespace kelvane::SSMLTagParser {

// The `phoneme`, `sub` and `say-as` elements of a text, names and attributes in any letter
// case, sorted by start with the last element first. An element's content holds no "<"; an
// element without the attribute it needs (`ph`, `alias`, `interpret-as`) is not recognised.
// Elements are read as XML writers put them down: self-closing ones have empty content, a
// prefix counts where the text binds it to the SSML namespace, attribute values and content
// come with references resolved ("&amp;", "&#601;"), and nothing inside a comment, CDATA
// section or processing instruction is an element. Pure; callable from any thread.
std::vector<SSMLParsedTag> parse(const std::string& text);

} // namespace kelvane::SSMLTagParser
