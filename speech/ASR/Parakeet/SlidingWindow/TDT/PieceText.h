#pragma once

#include <string>
#include <string_view>

// Character tests on vocabulary pieces (UTF-8) used at chunk seams. Punctuation and
// symbols are the Unicode general categories P* and S*; white space is the space
// separators plus tab.
namespace kelvane::PieceText {

// Starts with the word mark "▁" or a space.
bool startsWord(std::string_view piece);
// The piece without one leading word mark or space.
std::string_view withoutWordStart(std::string_view piece);
// Not empty and made only of punctuation and symbols.
bool isPunctuationOnly(std::string_view text);
// Trims punctuation, symbols and white space from both ends.
std::string trimPunctuationAndSpace(std::string_view text);
// The first character is a letter (alphabetic).
bool startsWithLetter(std::string_view text);

} // namespace kelvane::PieceText
