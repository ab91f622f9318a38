/*
 * Maps a vocabulary between its JSON document and a plain struct, checking types but no ranges or
 * caps. Reading tests the document's shape first, then the optional numbers, then each term in
 * array order, and the first fault ends it with an exception that names the key. Writing is the
 * reverse.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.h"

namespace kelvane {

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const nlohmann::ordered_json& json) {
    using namespace VocabularyJson;
    if (!json.is_object()) throw CustomVocabularyError::decodingFailed("", "expected a JSON object at the top level");
    CustomVocabularyConfig config;
    const auto* terms = member(json, "terms");
    if (!terms) throw CustomVocabularyError::decodingFailed("terms", "the key is required");
    if (!terms->is_array()) throw CustomVocabularyError::decodingFailed("terms", "expected an array of term objects");
    // An absent key leaves its optional empty instead of taking a default here, so `toJson` can
    // tell a missing threshold from one written as its default value.
    if (const auto* value = member(json, "alpha")) config.alpha = number(*value, "alpha");
    if (const auto* value = member(json, "minCtcScore")) config.minCtcScore = number(*value, "minCtcScore");
    if (const auto* value = member(json, "minSimilarity")) config.minSimilarity = number(*value, "minSimilarity");
    if (const auto* value = member(json, "minCombinedConfidence"))
        config.minCombinedConfidence = number(*value, "minCombinedConfidence");
    if (const auto* value = member(json, "minTermLength")) config.minTermLength = integer(*value, "minTermLength");
    config.terms.reserve(terms->size());
    // The index goes into the key path, so a fault in the fourth term is reported under
    // "terms[3]".
    for (std::size_t i = 0; i < terms->size(); ++i)
        config.terms.push_back(CustomVocabularyTerm::fromJson((*terms)[i], "terms[" + std::to_string(i) + "]"));
    return config;
}

nlohmann::ordered_json CustomVocabularyConfig::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    if (alpha) json["alpha"] = *alpha;
    // Created before the loop so that an empty vocabulary still writes "terms" as [], which
    // `fromJson` requires.
    json["terms"] = nlohmann::ordered_json::array();
    for (const auto& term : terms) json["terms"].push_back(term.toJson());
    if (minCtcScore) json["minCtcScore"] = *minCtcScore;
    if (minSimilarity) json["minSimilarity"] = *minSimilarity;
    if (minCombinedConfidence) json["minCombinedConfidence"] = *minCombinedConfidence;
    if (minTermLength) json["minTermLength"] = *minTermLength;
    return json;
}

} // namespace kelvane
