#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane {

// The pronunciation dictionary of the Mandarin front end: pinyin readings (tone marks) per
// multi-character phrase and per single character, the default reading first. Read from
// "pinyin_phrases.bin" and "pinyin_single.bin"; immutable once built.
class MandarinPinyinDict {
public:
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

    // A structural fault of a dictionary file; `name` is the field that did not fit.
    class LoadError : public std::runtime_error {
    public:
        static LoadError truncated(const std::string& name) { return LoadError(name); }
        const std::string& name() const { return name_; }

    private:
        explicit LoadError(const std::string& name) : std::runtime_error("Mandarin G2P dict " + name + " is truncated"), name_(name) {}
        std::string name_;
    };

    // Records back to back: code point (u32 LE), reading count (u8), readings (u8 length +
    // UTF-8). A later record for the same code point wins.
    static Singles parseSingles(std::string_view bytes);
    // Records back to back: key length (u16 LE), key (UTF-8), reading count (u8), readings
    // (u8 length + UTF-8). A later record for the same key wins.
    static Phrases parsePhrases(std::string_view bytes);

    MandarinPinyinDict(Phrases phrases, Singles singles);

    // Reads and parses the singles file before the phrases file is touched; file-system
    // errors pass through as they come.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);

    const Phrases& phrases() const { return phrases_; }
    const Singles& singles() const { return singles_; }
    // The most characters of any phrase key, at least 1.
    int maxPhraseCharCount() const { return maxPhraseCharCount_; }
    // The distinct character counts of the phrase keys, longest first: the only lengths a
    // look-up at a position of a text needs to try.
    const std::vector<std::size_t>& phraseCharCounts() const { return phraseCharCounts_; }
    // The most characters of a phrase key that starts with `character`, 0 when none does.
    std::size_t longestPhraseStartingWith(const std::string& character) const;

private:
    Phrases phrases_;
    Singles singles_;
    int maxPhraseCharCount_ = 1;
    std::vector<std::size_t> phraseCharCounts_;
    std::unordered_map<std::string, std::size_t> longestPhraseByFirstCharacter_;
};

} // namespace kelvane
