/*
 * Loads a vocabulary file into two maps, one with the keys as written and one by numeric id, and
 * answers lookups from the second. Loading checks the whole object before it fills either map.
 * Decoding looks up each id and feeds the pieces to TranscriptText, which decides on spaces and
 * trimming.
 */
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"

#include "platform/io/FileInput.h"
#include "platform/text/DecimalInteger.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/Shared/ModelFileLimits.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

namespace {} // namespace

std::optional<std::int64_t> Tokenizer::idFromKey(const std::string& key) { return tolvek::text::parseSignedDecimal(key); }

Tokenizer::Tokenizer(const fs::path& vocabPath) {
    const nlohmann::json json = nlohmann::json::parse(
        tolvek::io::readWholeFileOrThrow(vocabPath, ModelFileLimits::vocabulary, "cannot read the vocabulary file"));
    const std::string file = vocabPath.filename().string();
    if (!json.is_object())
        throw ASRError::processingFailed("Invalid vocabulary file " + file + ": the top level is not an object of token pieces");
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string())
            throw ASRError::processingFailed("Invalid vocabulary file " + file + ": the value of key \"" + key + "\" is not a string");
    }
    for (const auto& [key, value] : json.items()) {
        auto piece = value.get<std::string>();
        // Different keys can denote one id: "007" and "7" both give 7. The later key in the
        // object's iteration order then wins here, while vocab_ keeps both entries.
        if (const auto id = idFromKey(key)) idToToken_[*id] = piece;
        vocab_.emplace(key, std::move(piece));
    }
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    if (const std::string* found = pieceIfPresent(id)) return *found;
    return std::nullopt;
}

const std::string* Tokenizer::pieceIfPresent(std::int64_t id) const {
    const auto found = idToToken_.find(id);
    // The pointer refers into idToToken_, so it must not outlive the tokenizer.
    return found == idToToken_.end() ? nullptr : &found->second;
}

std::string Tokenizer::decode(std::span<const int> ids) const {
    TranscriptText text;
    for (const int id : ids) {
        if (const std::string* found = pieceIfPresent(id)) text.append(*found);
    }
    return text.text();
}

} // namespace kelvane
