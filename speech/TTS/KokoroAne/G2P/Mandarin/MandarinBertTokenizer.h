#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvane {

// The character-level tokenizer in front of the g2pW model: one vocabulary id per character
// between [CLS] and [SEP], padded with [PAD] to the model's sequence length. No word pieces,
// no case folding, no other normalisation.
class MandarinBertTokenizer {
public:
    class LoadError : public std::runtime_error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(const std::string& token) {
            return LoadError(Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'");
        }
        static LoadError emptyVocab(const std::filesystem::path& file) {
            return LoadError(Kind::emptyVocab, "BERT vocab at " + file.string() + " is empty");
        }
        Kind kind() const { return kind_; }

    private:
        LoadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    struct Encoded {
        std::vector<std::int32_t> inputIds;      // maxLength ids
        std::vector<std::int32_t> attentionMask; // 1 for [CLS], the kept characters and [SEP]; 0 for padding
        std::vector<std::int32_t> tokenTypeIds;  // maxLength zeros
        std::vector<int> tokenPositionForChar;   // index in inputIds of each kept character
        bool operator==(const Encoded&) const = default;
    };

    static constexpr int defaultMaxLength = 512;

    // "vocab.txt": one token per line, its id the zero-based line number (the last line
    // wins for a repeated token); one CR at a line's end is dropped, and the empty text after
    // a final LF is no line. Read and decoding failures throw
    // std::filesystem::filesystem_error; a file without characters throws emptyVocab.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);

    // Throws missingSpecialToken for the first of [CLS], [SEP], [PAD], [UNK] that is absent.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);

    // At most maxLength - 2 characters are kept (the first ones); a character missing from
    // the vocabulary gets [UNK]. `maxLength` must be at least 2.
    Encoded encode(const std::vector<std::string>& chars, int maxLength) const;

    const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
    std::int32_t clsId() const { return clsId_; }
    std::int32_t sepId() const { return sepId_; }
    std::int32_t padId() const { return padId_; }
    std::int32_t unkId() const { return unkId_; }

private:
    std::unordered_map<std::string, std::int32_t> vocab_;
    std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

} // namespace kelvane
