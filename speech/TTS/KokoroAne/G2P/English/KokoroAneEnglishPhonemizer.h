#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvane {

// Normalised English text into the phoneme string of the Kokoro English vocabulary. Each
// word is looked up in this order: the caller's custom lexicon, the letter-name overrides
// ("AI", "US"), the case-sensitive and the lower-case lexicons, letter-by-letter spelling of
// initialisms, the pieces of a hyphenated compound, and last the neural fallback. Known
// punctuation is glued to the word before it; other punctuation is dropped. Words nothing
// resolves are dropped, and only their number is logged, never the words.
//
// An immutable value; share it freely across threads.
class KokoroAneEnglishPhonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    // One word's phoneme tokens; nothing (or an empty list) when it has none. May throw.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    Lexicon wordToPhonemes;                                     // lower-case words
    Lexicon caseSensitiveWordToPhonemes;                        // exact spellings, single letters too
    std::unordered_map<std::string, std::string> customLexicon; // word -> complete phoneme string
    std::unordered_set<std::string> allowedPunctuation;         // one character each

    // Throws KokoroAneError::inputProcessingFailed for a blank text or one that gives no
    // phonemes; an error of the fallback is logged and passes on.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    // U+2019, U+2018 and U+02BC become the ASCII apostrophe.
    static std::string normalizeApostrophes(std::string_view text);
    // Words (contractions, hyphenated words and known words with a leading apostrophe kept
    // whole) and single punctuation characters, in order.
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, keeping only letters, marks, decimal digits and the ASCII apostrophe.
    static std::string normalizeKey(std::string_view word);

private:
    std::optional<std::string> resolveWord(const std::string& word, const Fallback& fallback) const;
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, const Fallback& fallback) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;
};

} // namespace kelvane
