#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The StyleTTS2 vocabulary: 177 symbols whose positions are the token ids of the models,
// and the encoding of IPA text into those ids. Symbols are user-perceived characters
// (extended grapheme clusters): the apostrophe with a combining vertical line below
// (U+0027 U+0329) is one symbol. Characters are compared by canonical equivalence, so a
// decomposed "ç" finds the precomposed symbol. Tables are built once, safely against
// concurrent first use, and read-only after.
namespace kelvane::StyleTTS2TextCleaner {

inline constexpr const char* padSymbol = "$";
// ; : , . ! ? ¡ ¿ — … " « » “ ” and the space.
const std::string& punctuation();
const std::string& letters();
// The 109 code points of ids 69 to 176 (108 characters).
const std::string& ipaLetters();
// The pad, then the characters of punctuation, letters and IPA letters, each as written.
const std::vector<std::string>& symbols();
// Each symbol in canonical composed form (NFC, UTF-16) -> its id.
const std::map<std::u16string, std::int32_t>& dictionary();
int vocabularySize();

// The ids of the characters of `text` that are symbols, in order (others are skipped
// without notice), after a leading pad id 0 when `prependPad` is true.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);

} // namespace kelvane::StyleTTS2TextCleaner
