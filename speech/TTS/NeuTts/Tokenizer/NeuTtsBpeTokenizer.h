#pragma once

#include <unicode/regex.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane {

// A "tokenizer.json" that is not shaped as the tokenizer needs. Its text is
// "Malformed tokenizer.json: " followed by the detail.
class TokenizerError : public std::runtime_error {
public:
    enum class Kind { malformedTokenizerJson };

    static TokenizerError malformedTokenizerJson(const std::string& detail) {
        return TokenizerError(Kind::malformedTokenizerJson, detail);
    }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    TokenizerError(Kind kind, const std::string& detail)
        : std::runtime_error("Malformed tokenizer.json: " + detail), kind_(kind), detail_(detail) {}
    Kind kind_;
    std::string detail_;
};

// The byte-level BPE of the NeuTTS language model: text is cut into pieces by the split
// pattern, every UTF-8 byte of a piece becomes one printable character (the GPT-2 byte
// table), and neighbouring characters merge by ranked rules into vocabulary tokens.
// Immutable once built, so any number of threads may encode at once.
class NeuTtsBpeTokenizer {
public:
    // The pattern used when the file names no split rule.
    static const std::string& defaultSplitPattern();

    // Reads "tokenizer.json": "model.vocab" (integer values only), "model.merges" (strings
    // "a b" or two-string arrays; other shapes skipped but counted for the ranks),
    // "added_tokens" and the "Split" rule of "pre_tokenizer". Throws the file's read error
    // (std::filesystem::filesystem_error), nlohmann::json's parse error, TokenizerError, or
    // std::runtime_error when the split pattern does not compile.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL);

    // Exact lookup, added tokens first, then the vocabulary.
    std::optional<std::int64_t> tokenId(std::string_view token) const;

    // The ids of a text. Special-token text in the input is split like any other text, and
    // pieces outside the vocabulary are left out. Throws what split() throws.
    std::vector<std::int64_t> encode(std::string_view text) const;

    // The pieces the split pattern cuts a text into (every match, left to right; text no
    // match covers is left out). Throws TokenizerError when the pattern cannot get through
    // the text: it exceeds a time budget that grows with the text's length (a pattern that
    // backtracks without bound), or the matcher fails otherwise (its stack is exhausted).
    std::vector<std::string> split(std::string_view text) const;

    // The number of distinct ids the vocabulary and the added tokens hold.
    std::int64_t idCount() const { return idCount_; }

    // The one-character string (UTF-8) that stands for each byte value: bytes 33-126,
    // 161-172 and 174-255 keep their own code point, the other 68 take 256, 257, ... in
    // increasing byte order.
    static const std::array<std::string, 256>& byteChars();

    // The merge loop on one list of pieces: the lowest-ranked adjacent pair (leftmost among
    // equal ranks) is joined, again and again, until no pair has a rank.
    void merge(std::vector<std::string>& pieces) const;

private:
    std::unordered_map<std::string, std::int64_t> vocab_;
    std::unordered_map<std::string, std::int64_t> addedTokens_;
    std::unordered_map<std::string, std::int64_t> mergeRank_;
    std::unique_ptr<icu::RegexPattern> splitRegex_;
    std::int64_t idCount_ = 0;
};

} // namespace kelvane
