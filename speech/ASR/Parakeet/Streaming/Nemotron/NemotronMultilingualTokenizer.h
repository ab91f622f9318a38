#pragma once

#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

struct NemotronMultilingualDecoded {
    std::string text;                            // without language tags
    std::optional<std::string> detectedLanguage; // named by the first tag that has a piece

    friend bool operator==(const NemotronMultilingualDecoded&, const NemotronMultilingualDecoded&) = default;
};

// The multilingual vocabulary: text pieces plus one token per language tag, whose piece is
// the language code in angle brackets ("<de>"). Decoding keeps the tags out of the text and
// reports the first one's language. Immutable after creation; share it freely.
class NemotronMultilingualTokenizer {
public:
    // Reads the vocabulary file ("tokenizer.json") as Tokenizer does, with its errors.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);

    const Tokenizer& base() const { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

    // The text of the non-tag ids (pieces joined, "▁" as a space, spaces and tabs trimmed at
    // both ends, runs of spaces collapsed to one) and the language of the first tag id that
    // has a piece. Unknown ids add nothing. Never fails.
    NemotronMultilingualDecoded decode(std::span<const int> ids) const;
    // The piece of an id as the vocabulary has it (a tag's in brackets), or nothing.
    std::optional<std::string> rawToken(std::int64_t id) const { return base_.piece(id); }
    // The tag id whose piece is exactly "<" + code + ">" (case as given), or nothing.
    std::optional<std::int64_t> langTagTokenId(std::string_view language) const;

    // The text with every run of spaces made one space.
    static std::string collapseSpaces(std::string_view text);
    // The language a tag piece names: the piece without its first and last character when
    // it is written "<...>", else the whole piece.
    static std::string languageOfTag(std::string_view piece);

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

} // namespace kelvane
