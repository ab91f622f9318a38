#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane {

// The top-level object of a JSON vocabulary file, as written: "alpha", "terms" (required),
// "minCtcScore", "minSimilarity", "minCombinedConfidence" (numbers) and "minTermLength"
// (an integer). A loaded vocabulary fills what is absent with the defaults.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<std::int64_t> minTermLength;

    // Throws CustomVocabularyError::decodingFailed (not an object, "terms" missing or null,
    // a value of the wrong type).
    static CustomVocabularyConfig fromJson(const nlohmann::ordered_json& json);
    // Each optional key only when present; "terms" always.
    nlohmann::ordered_json toJson() const;
};

} // namespace kelvane
