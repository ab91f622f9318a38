#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvane {

// English grapheme-to-phoneme conversion for LuxTTS: a pronunciation lexicon whose rows
// carry context variants, plus phrases, homographs, flag words that steer the homograph
// choice, pause words, capitalised words read as words, and letter names. A word found in
// none of them is derived from a known stem (plural and possessive endings), split at case
// changes, or spelled letter by letter; there is no letter-to-sound model.
//
// Built once from two files (a raw-DEFLATE TSV lexicon and a JSON side file), then never
// changed: any number of threads may convert text with one converter at once. Copies share
// the loaded text, so a copy is cheap and outlives the converter it was made from.
class LuxTtsG2p {
public:
    // The context variants of a row: clause-final, unstressed, before a vowel, before a break,
    // clause-initial and before "ɹ", in the lexicon's column order.
    using Variants = std::array<std::optional<std::string_view>, 6>;

    // One lexicon entry: the default pronunciation and its optional context variants, views
    // into the lexicon text the converter keeps. Only the authored rows have variants; the
    // other rows (nearly all of them) keep no room for them, so a full lexicon loads quickly
    // into a few megabytes.
    struct Row {
        std::string_view mid;               // default
        const Variants* variants = nullptr; // none when the row has `mid` alone

        std::optional<std::string_view> final() const { return variant(0); } // clause-final
        std::optional<std::string_view> unstr() const { return variant(1); } // unstressed
        std::optional<std::string_view> vowel() const { return variant(2); } // before a vowel
        std::optional<std::string_view> pause() const { return variant(3); } // before a break
        std::optional<std::string_view> start() const { return variant(4); } // clause-initial
        std::optional<std::string_view> rvar() const { return variant(5); }  // before "ɹ"

    private:
        std::optional<std::string_view> variant(std::size_t column) const { return variants ? (*variants)[column] : std::nullopt; }
    };

    struct PhraseEntry {
        std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
        bool atEndOnly = false;             // the phrase is flagged "$atend"
        std::vector<std::string> flagWords; // the words of the key
    };

    // A token of the text with its offsets in Unicode scalars (end exclusive).
    struct RawToken {
        std::string text;
        std::int64_t start = 0;
        std::int64_t end = 0;
    };

    struct Item {
        enum class Kind { word, hyph, literal };
        Kind kind = Kind::word;
        std::string text;               // the word, or the ready pronunciation of a literal
        std::vector<std::string> words; // the words of a compound, without the hyphens
    };

    // The converter over the package's resource bundle: "luxtts_en_us_lexicon.tsv.zz" and
    // "luxtts_en_us_g2p_aux.json". Throws the bundle lookup's std::runtime_error when the
    // bundle is absent, LuxTtsError::tokenizerFailed("bundled G2P resources missing") when
    // a file is, and what the path form throws.
    LuxTtsG2p();
    // Throws std::filesystem::filesystem_error when a file cannot be read, the JSON
    // parser's error for a side file that is not JSON, and LuxTtsError::tokenizerFailed
    // for a lexicon that does not inflate or is not UTF-8 and for a side file whose four
    // tables are missing or mistyped.
    LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL);

    // Normalises English text and converts it to IPA. Never fails.
    std::string phonemize(std::string_view text) const;
    // Conversion of text the normaliser has already rewritten.
    std::string phonemizeNormalized(std::string_view text) const;

    static std::vector<RawToken> rawTokens(std::string_view text);
    // One pronunciation per clause unit (phrase, word, compound or literal), in text order.
    std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                             const std::vector<bool>& breakBefore) const;

    // The row stored under the word (typographic apostrophes made plain), else under its
    // lower-case form.
    const Row* lookup(std::string_view word) const;
    std::string oovPron(std::string_view word) const;
    std::string spellLetters(std::string_view word) const;
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);
    static std::string suffixS(std::string_view pronunciation);
    static std::vector<std::string> camelParts(std::string_view word);
    static std::optional<std::string> flagWord(std::string_view word);
    static std::optional<char32_t> firstPhone(std::string_view pronunciation);

    // The lexicon: each key once (as written, case kept) with its row, in the order the file
    // first gives the keys.
    using Entry = std::pair<std::string_view, Row>;
    const std::vector<Entry>& entries() const { return entries_; }
    const std::unordered_map<std::string, PhraseEntry>& phrases() const { return phrases_; }
    std::int64_t maxPhraseLength() const { return maxPhraseLength_; }
    const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& homographs() const { return homographs_; }
    const std::unordered_set<std::string>& pauseWords() const { return pauseWords_; }
    // Whether a word (in lower case) is read as a word even when written in capitals.
    bool allcapsWord(std::string_view lowerCase) const;
    const std::unordered_map<std::string, std::string>& letters() const { return letters_; }

private:
    struct Counters;
    std::string wordRule(const std::string& word, const std::optional<std::string>& key, bool atEnd, bool atStart,
                         std::optional<char32_t> nextFirstPhone, bool nextIsBreak, bool& stressPending) const;
    std::string selectPhrase(const PhraseEntry& entry, const std::vector<std::string>& tokens, bool atEnd, bool atStart,
                             std::optional<char32_t> nextFirstPhone, bool nextIsBreak) const;
    std::string selectHyph(const std::vector<std::string>& words, const std::optional<std::string>& flag, bool atEnd, bool atStart,
                           std::optional<char32_t> nextFirstPhone, bool nextIsBreak, bool stressedAfter) const;
    std::optional<std::string> homograph(const std::string& word, const std::optional<std::string>& key) const;

    // What the views of `entries_` and `allcapsWords_` point into: the inflated lexicon text,
    // the variants of the rows that have any, and the capitalised words' text.
    struct Storage;
    std::shared_ptr<const Storage> storage_;
    std::vector<Entry> entries_;
    // The hash map over `entries_`, sized once for every line of the file: open addressing
    // in a power-of-two table of entry numbers plus one (0 is a free slot), at most half
    // full, probed one slot after another from the key's hash. Loading thus never rehashes
    // and allocates nothing per row.
    std::vector<std::uint32_t> slots_;
    const Row* findRow(std::string_view key) const;
    std::uint32_t& slotFor(std::string_view key);
    std::unordered_map<std::string, PhraseEntry> phrases_;
    std::int64_t maxPhraseLength_ = 1;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs_;
    std::unordered_set<std::string> verbf_, verbsf_, nounf_, pastf_, verbextend_;
    std::unordered_set<std::string> pauseWords_;
    // Sorted, for a binary search: only words written in capitals are looked up, and a hash
    // set of a hundred thousand words would take longer to build than all those searches.
    std::vector<std::string_view> allcapsWords_;
    std::unordered_map<std::string, std::string> letters_;
};

} // namespace kelvane
