#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace kelvane {

// Token id to text piece of an RNNT vocabulary, read from a model folder's vocabulary file
// ("vocab.json" or "tokenizer.json"): one JSON object whose keys are token ids in decimal
// and whose values are the pieces. A word-initial piece begins with "▁" (U+2581), which
// stands for the space before the word. Immutable after loading; share it freely.
class Tokenizer {
public:
    // Reads and parses the file. Throws std::filesystem::filesystem_error when it cannot be
    // read, nlohmann::json::parse_error for text that is not JSON, and
    // ASRError::processingFailed naming the file (and the first key whose value is not a
    // string) for JSON that is not an object of strings. Keys that are not ids (anything
    // but an optional sign and decimal digits fitting 64 bits) are skipped.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // The file's object as read, keys as they stand.
    const std::map<std::string, std::string>& vocab() const { return vocab_; }
    // Token id to piece.
    const std::unordered_map<std::int64_t, std::string>& vocabulary() const { return idToToken_; }

    // The piece of an id, or nothing for an id the vocabulary lacks.
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }
    // Borrowed form of piece(): null for an id the vocabulary lacks.
    const std::string* pieceIfPresent(std::int64_t id) const;

    // The display text of a token sequence (TranscriptText's rule); unknown ids add nothing.
    // Blank and control tokens are rendered like any other piece, so callers leave them out.
    std::string decode(std::span<const int> ids) const;

    // The id a key denotes, or nothing ("+7", "-3" and "007" are ids; "", "+", "7a" are not).
    static std::optional<std::int64_t> idFromKey(const std::string& key);

private:
    std::map<std::string, std::string> vocab_;
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

} // namespace kelvane
