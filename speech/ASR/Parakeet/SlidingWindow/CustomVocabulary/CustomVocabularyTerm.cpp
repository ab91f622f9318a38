/*
 * Turns one term object of a JSON vocabulary into a checked value and back again. Reading goes
 * from the object through small typed readers, which carry a path such as "terms[2].weight" along
 * so that a failure names the exact spot. The constructor then derives the comparison form of the
 * text and limits the threshold, so terms built in code and terms read from a file obey the same
 * rules. Writing emits just the stored values and leaves the derived form out.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

#include "platform/text/UnicodeText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/Shared/JSONInteger.h"

#include <cmath>
#include <limits>

namespace kelvane {

namespace {

std::optional<float> clamped(std::optional<float> value) {
    if (!value) return std::nullopt;
    if (std::isnan(*value)) return 0.0f;
    return std::min(1.0f, std::max(0.0f, *value));
}

std::vector<std::int64_t> integers(const nlohmann::ordered_json& value, const std::string& where) {
    if (!value.is_array()) throw CustomVocabularyError::decodingFailed(where, "expected an array of integers");
    std::vector<std::int64_t> result;
    result.reserve(value.size());
    // The index goes into the path, so a bad second id is reported as "terms[2].tokenIds[1]".
    for (std::size_t i = 0; i < value.size(); ++i)
        result.push_back(VocabularyJson::integer(value[i], where + "[" + std::to_string(i) + "]"));
    return result;
}

} // namespace

namespace VocabularyJson {

std::string path(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

// The pointer refers into `object` and is valid only while that object lives unchanged.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::string string(const nlohmann::ordered_json& value, const std::string& where) {
    if (!value.is_string()) throw CustomVocabularyError::decodingFailed(where, "expected a string");
    return value.get<std::string>();
}

float number(const nlohmann::ordered_json& value, const std::string& where) {
    if (!value.is_number()) throw CustomVocabularyError::decodingFailed(where, "expected a number");
    const double number = value.get<double>();
    // Checked before the cast, since converting a double beyond float's range is undefined
    // behaviour. 1e39 is refused here, while 0.1 passes and is merely rounded to the nearest
    // float.
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max()))
        throw CustomVocabularyError::decodingFailed(where, "the number does not fit a 32-bit float");
    return static_cast<float>(number);
}

std::int64_t integer(const nlohmann::ordered_json& value, const std::string& where) {
    // Python's json module writes a whole number held as a float as "3.0".
    if (const auto number = jsonInteger(value)) return *number;
    // Reached only when no 64-bit integer could be read, and serves to pick the message: 1e30 is
    // whole but too large, 1.5 is not whole at all.
    const bool whole = value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                                     std::trunc(value.get<double>()) == value.get<double>());
    if (whole) throw CustomVocabularyError::decodingFailed(where, "the integer does not fit 64 bits");
    throw CustomVocabularyError::decodingFailed(where, "expected an integer");
}

} // namespace VocabularyJson

// `textLowercased_` is computed from the member `text_`, as the parameter has been moved from by
// then. This relies on `text_` being declared before `textLowercased_` in the class, because
// members are initialised in declaration order.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds, std::optional<float> minSimilarity)
    : text_(std::move(text)), weight_(weight), aliases_(std::move(aliases)), tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)), minSimilarity_(clamped(minSimilarity)),
      textLowercased_(VocabularyText::canonicallyComposed(tolvek::text::unicodeLowercased(text_))) {}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const nlohmann::ordered_json& json, const std::string& where) {
    using namespace VocabularyJson;
    if (!json.is_object()) throw CustomVocabularyError::decodingFailed(where, "expected a term object");
    const auto* text = member(json, "text");
    // Presence of "text" is tested first but its type last, in the return statement, so a term
    // with both a numeric "text" and a bad "weight" reports the weight.
    if (!text) throw CustomVocabularyError::decodingFailed(path(where, "text"), "the key is required");
    std::optional<float> weight;
    if (const auto* value = member(json, "weight")) weight = number(*value, path(where, "weight"));
    std::optional<std::vector<std::string>> aliases;
    if (const auto* value = member(json, "aliases")) {
        const std::string at = path(where, "aliases");
        if (!value->is_array()) throw CustomVocabularyError::decodingFailed(at, "expected an array of strings");
        // Makes the list present before it is filled, so "aliases": [] yields an empty list here
        // and not an absent one.
        aliases.emplace();
        for (std::size_t i = 0; i < value->size(); ++i) aliases->push_back(string((*value)[i], at + "[" + std::to_string(i) + "]"));
    }
    std::optional<std::vector<std::int64_t>> tokenIds;
    if (const auto* value = member(json, "tokenIds")) tokenIds = integers(*value, path(where, "tokenIds"));
    std::optional<std::vector<std::int64_t>> ctcTokenIds;
    if (const auto* value = member(json, "ctcTokenIds")) ctcTokenIds = integers(*value, path(where, "ctcTokenIds"));
    std::optional<float> minSimilarity;
    if (const auto* value = member(json, "minSimilarity")) minSimilarity = number(*value, path(where, "minSimilarity"));
    return CustomVocabularyTerm(string(*text, path(where, "text")), weight, std::move(aliases), std::move(tokenIds),
                                std::move(ctcTokenIds), minSimilarity);
}

// A float is widened to double when stored, so 0.1f may be written as 0.10000000149011612; reading
// it back narrows it to the same float.
nlohmann::ordered_json CustomVocabularyTerm::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["text"] = text_;
    if (weight_) json["weight"] = *weight_;
    if (aliases_) json["aliases"] = *aliases_;
    if (tokenIds_) json["tokenIds"] = *tokenIds_;
    if (ctcTokenIds_) json["ctcTokenIds"] = *ctcTokenIds_;
    if (minSimilarity_) json["minSimilarity"] = *minSimilarity_;
    return json;
}

} // namespace kelvane
