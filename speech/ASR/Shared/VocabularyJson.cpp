/*
 * Reads a vocabulary file whole, parses it and fills a map from token id to piece, by position for
 * an array and by key for an object.
 */
#include "speech/ASR/Shared/VocabularyJson.h"

#include "platform/io/FileInput.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/Shared/ModelFileLimits.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

TokenVocabulary loadArrayOrObjectVocabulary(const fs::path& file) {
    const std::string text = tolvek::io::readWholeFileOrThrow(file, ModelFileLimits::vocabulary, "cannot open the vocabulary",
                                                              "cannot read the vocabulary");

    const auto refused = [] { return ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)"); };
    // With exceptions off, malformed text parses to a discarded value, which is neither array nor
    // object and so ends in the refusal below.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    TokenVocabulary vocabulary;
    if (json.is_array()) {
        if (json.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw refused();
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (!json[i].is_string()) throw refused();
            vocabulary[static_cast<int>(i)] = json[i].get<std::string>();
        }
        return vocabulary;
    }
    if (!json.is_object()) throw refused();
    // Checked before the keys are looked at, so a value that is not text refuses the file even
    // under a key that would be skipped.
    for (const auto& [key, value] : json.items())
        if (!value.is_string()) throw refused();
    for (const auto& [key, value] : json.items()) {
        const auto id = ContextBiasingConstants::parseInt(key);
        // Ids beyond int are skipped like non-numeric keys, since the cast would change them.
        if (id && *id >= std::numeric_limits<int>::min() && *id <= std::numeric_limits<int>::max())
            vocabulary[static_cast<int>(*id)] = value.get<std::string>();
    }
    return vocabulary;
}

} // namespace kelvane
