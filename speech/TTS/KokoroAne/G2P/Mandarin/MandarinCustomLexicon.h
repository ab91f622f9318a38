#pragma once

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// A user-supplied pronunciation dictionary for Mandarin: a word maps to the exact pinyin
// syllables or phoneme strings to speak. The pipeline takes the longest entry matching at
// the current position before its own dictionaries. Every failure is
// KokoroAneError::inputProcessingFailed.
//
// File format (UTF-8), one entry per line: the word, then its tokens separated by white
// space; a token "zi4" is pinyin with a tone digit, a token "@ㄗㄭ4" a phoneme string in the
// voice's alphabet. Blank lines and lines starting with "#" are skipped.
class MandarinCustomLexicon {
public:
    class Token {
    public:
        static Token syllable(MandarinPinyinNormalizer::Syllable syllable);
        static Token bopomofo(std::string phonemes);

        bool isSyllable() const { return isSyllable_; }
        // The syllable of a `syllable` token.
        const MandarinPinyinNormalizer::Syllable& syllableValue() const { return syllable_; }
        // The phoneme string of a `bopomofo` token.
        const std::string& bopomofoText() const { return bopomofo_; }
        bool operator==(const Token&) const = default;

    private:
        Token() = default;
        bool isSyllable_ = false;
        MandarinPinyinNormalizer::Syllable syllable_;
        std::string bopomofo_;
    };

    struct Match {
        int length = 0; // characters matched
        std::vector<Token> tokens;
    };

    MandarinCustomLexicon() = default;
    explicit MandarinCustomLexicon(std::map<std::string, std::vector<Token>> entries);
    // Checks and converts token texts; throws on an empty word, a word without tokens or a
    // token that does not parse or cannot be spelled.
    explicit MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries);

    static MandarinCustomLexicon empty() { return {}; }
    // A read failure throws std::filesystem::filesystem_error; bytes that are not UTF-8 fail.
    static MandarinCustomLexicon load(const std::filesystem::path& from);
    // Line errors (no tokens, duplicate word) are reported at the first offending line,
    // before any token error.
    static MandarinCustomLexicon parse(std::string_view text);

    // This lexicon's entries with the argument's added, the argument winning a shared word.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& with) const;

    // The longest entry whose word equals the characters from `from` on. Words are compared
    // with their combining marks composed, so a word typed with "e" and U+0301 matches a
    // text with "é" and the other way round; `entries` holds the words so composed.
    std::optional<Match> longestMatch(const std::vector<std::string>& chars, std::size_t from) const;

    const std::map<std::string, std::vector<Token>>& entries() const { return entries_; }
    int maxKeyCharCount() const { return maxKeyCharCount_; }
    std::size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }
    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    std::map<std::string, std::vector<Token>> entries_;
    int maxKeyCharCount_ = 0;
    // The distinct character counts of the words, longest first, and the words' first characters.
    std::vector<std::size_t> wordLengths_;
    std::set<std::string> firstCharacters_;
};

} // namespace kelvane
