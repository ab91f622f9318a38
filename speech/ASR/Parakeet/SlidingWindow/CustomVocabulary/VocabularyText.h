#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The Unicode rules of custom-vocabulary text, all through ICU and all independent of the
// user's locale. Texts are UTF-8; a malformed sequence reads as U+FFFD wherever a text is
// decoded (loaders refuse such text before it gets here).
namespace kelvane::VocabularyText {

bool isValidUtf8(std::string_view text);

// The Unicode scalars of a text.
std::vector<char32_t> scalars(std::string_view text);
std::string utf8(char32_t scalar);

// The user-perceived characters (extended grapheme clusters) of a text, each as the bytes
// it is written with (not normalised).
std::vector<std::string> characters(std::string_view text);
std::size_t characterCount(std::string_view text);

// Full upper-case mapping with no locale.
std::string uppercased(std::string_view text);
bool isUppercase(char32_t scalar); // Unicode property Uppercase
bool isLowercase(char32_t scalar); // Unicode property Lowercase
// Compatibility composition (NFKC): "ﬁ" becomes "fi", "①" becomes "1".
std::string compatibilityComposed(std::string_view text);
// The text with its diacritics removed (canonical decomposition, then every nonspacing
// mark dropped, then composition): "Café" becomes "Cafe".
std::string foldingDiacritics(std::string_view text);
// Canonical composition (NFC): texts that are canonically equivalent ("é" written precomposed
// or as "e" + U+0301) come out byte for byte the same, so they compare, hash and sort as one.
std::string canonicallyComposed(std::string_view text);
// Canonical decomposition (NFD): "é" becomes "e" + U+0301.
std::string canonicallyDecomposed(std::string_view text);
// Equal up to canonical equivalence (precomposed "é" equals "e" + U+0301).
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// General-category classes of scalars.
bool isControl(char32_t scalar); // Cc or Cf
bool isFormat(char32_t scalar);  // Cf
// Format characters that are dropped from vocabulary text: every Cf but the joiners U+200C
// and U+200D, which scripts and emoji sequences need. An override among them would make a
// text display other than it reads ("abc" shown as "cba").
bool isRemovableFormat(char32_t scalar);
std::string removingFormatCharacters(std::string_view text);
bool isLetter(char32_t scalar);       // L or M
bool isWhiteSpace(char32_t scalar);   // Zs or TAB
bool isDecimalDigit(char32_t scalar); // Nd
// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isLineBreak(char32_t scalar);
// Whether a text can be a vocabulary term at all: it holds a visible letter or digit, a
// scalar of the general categories L or N that is not a default-ignorable code point. Text of
// white space, format characters (U+FEFF, U+200B, U+2060, U+00AD...), controls, fillers
// that are letters by category but show nothing (U+3164, U+FFA0), blank symbols (U+2800) or
// punctuation alone is no term.
bool hasVisibleLetterOrDigit(std::string_view text);
// The words of a text split at any Unicode white space (a white space or a line break
// above: tab, U+00A0, U+3000 as well as U+0020), empty pieces dropped.
std::vector<std::string> splitAtWhiteSpace(std::string_view text);

} // namespace kelvane::VocabularyText
