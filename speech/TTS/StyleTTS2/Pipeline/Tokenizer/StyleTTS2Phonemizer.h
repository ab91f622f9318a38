#pragma once

#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane {

class G2PModel;

// English text to one IPA string: words separated by single spaces, punctuation marks as
// words of their own. Each word is resolved by the first rule that applies: punctuation
// passes through; "AI" and "US" are spelled letter by letter; the lexicon (as written, then
// a normalised key); initialisms spelled letter by letter; the neural G2P model; else the
// word's letters pass through. Lexicon and G2P output use one-letter diphthong shorthand
// (A I O W Y), expanded before the word is emitted. Characters are extended grapheme
// clusters; map keys and looked-up words are compared by canonical equivalence.
//
// A value, copied cheaply (the maps are shared, read-only); usable from any thread. Words
// and text never reach the log: lines give lengths and counts.
class StyleTTS2Phonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;

    // `g2p` answers words no lexicon rule resolves; null means the process-wide model.
    StyleTTS2Phonemizer(const Lexicon& wordToPhonemes, const Lexicon& caseSensitiveWordToPhonemes, G2PModel* g2p = nullptr);

    // The IPA of `text`; "" for blank text. Throws StyleTTS2Error::phonemizationFailed when
    // no word resolves (or the text yields no word).
    std::string phonemize(const std::string& text) const;
    // The cleaner's ids of phonemize(text), after the pad id 0.
    std::vector<std::int32_t> encode(const std::string& text) const;

    const AppLogger& logger() const { return logger_; }
    const Lexicon& wordToPhonemes() const { return *wordToPhonemes_; }
    const Lexicon& caseSensitiveWordToPhonemes() const { return *caseSensitiveWordToPhonemes_; }

    // A -> eɪ, I -> aɪ, O -> oʊ, W -> aʊ, Y -> ɔɪ.
    static const std::map<std::string, std::string>& misakiShorthand();
    // Every shorthand character replaced by its expansion, every other character copied.
    static std::string expandMisakiShorthand(std::string_view text);

    // Runs of letters, numbers, "'" and "-" form words; white space separates them; any
    // other character is a word of its own.
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, keeping only letters, marks, decimal digits and "'".
    static std::string normalizeKey(std::string_view word);

private:
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;
    static const std::vector<std::string>* find(const Lexicon& lexicon, const std::string& key);

    const AppLogger logger_{"StyleTTS2Phonemizer"};
    std::shared_ptr<const Lexicon> wordToPhonemes_;
    std::shared_ptr<const Lexicon> caseSensitiveWordToPhonemes_;
    G2PModel* g2p_;
};

} // namespace kelvane
