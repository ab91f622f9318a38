#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvane {

// A byte-pair-encoding tokenizer read from a model's "tokenizer.json". Immutable once
// loaded; share it by reference.
//
// Of the file only these members are read: "model" with "type" (exactly "BPE"), "vocab"
// (token text to integer id) and "merges" (strings "left right" or pairs ["left", "right"],
// priority by position) and the optional "added_tokens" (objects with "content" and "id").
class BpeTokenizer {
public:
    // What loading can refuse; what() is the description text.
    class Error : public std::runtime_error {
    public:
        enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
        // "tokenizer.json not found at <path>"
        static Error fileNotFound(const std::filesystem::path& file);
        // "Invalid JSON: <text>"
        static Error invalidJSON(const std::string& text);
        // "Missing required field: <dotted path>"
        static Error missingField(const std::string& field);
        // "Unsupported tokenizer type: <type>. Only 'BPE' is supported."
        static Error unsupportedTokenizerType(const std::string& type);
        Case errorCase() const { return case_; }

    private:
        Error(Case errorCase, const std::string& description) : std::runtime_error(description), case_(errorCase) {}
        Case case_;
    };

    // Reads "<folder>/tokenizer.json". Throws Error, or the reading or JSON parse error
    // unchanged.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // The ids of a text: lower-cased (full, no locale), compatibility-composed (NFKC), every
    // space U+0020 made the word mark "▁" (U+2581), "▁" put in front when
    // `prependWordBoundary`, split into characters, merged by rule priority, and each
    // symbol mapped to its id (added tokens first, then the vocabulary, then "<unk>" in the
    // same order, else 0). `addSpecialTokens` has no effect: nothing is ever added.
    std::vector<std::int64_t> encode(const std::string& text, bool addSpecialTokens, bool prependWordBoundary) const;

    const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, std::int64_t>& addedTokens() const { return addedTokens_; }

    BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab, std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, std::int64_t> addedTokens);

private:
    std::int64_t idOf(const std::string& symbol) const;

    std::unordered_map<std::string, std::int64_t> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, std::int64_t> addedTokens_;
    // Position of the first rule of each pair, for the merge passes.
    std::map<std::pair<std::string, std::string>, std::size_t> ranks_;
};

} // namespace kelvane
