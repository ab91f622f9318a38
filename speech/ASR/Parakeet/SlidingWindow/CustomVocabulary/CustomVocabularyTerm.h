#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// One word or phrase of a custom vocabulary, an immutable value.
//
//   text            the canonical written form: what a recognised near miss is replaced with
//   weight          the file's weight (JSON terms without "weight" have none; every term of
//                   the simple text format has 10.0)
//   aliases         other written forms standing for `text`; never an empty list after
//                   loading (absent instead)
//   tokenIds        token ids given by a JSON file, stored unchecked
//   ctcTokenIds     the term's ids in the CTC tokenizer's vocabulary (from the file, or
//                   filled by CustomVocabularyContext::loadWithCtcTokens); -1 is a wildcard
//   minSimilarity   the term's own similarity threshold, always within 0...1 when present
//   textLowercased  `text` with full Unicode lower-casing, canonically composed so that terms
//                   written with precomposed or decomposed accents compare equal; never read
//                   from or written to a file
class CustomVocabularyTerm {
public:
    // Stores the values as given (no sanitising); `minSimilarity` is clamped to 0...1 (NaN
    // becomes 0) and `textLowercased` derived from `text`.
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                                  std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt,
                                  std::optional<float> minSimilarity = std::nullopt);

    const std::string& text() const { return text_; }
    const std::optional<float>& weight() const { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
    const std::optional<std::vector<std::int64_t>>& tokenIds() const { return tokenIds_; }
    const std::optional<std::vector<std::int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
    const std::optional<float>& minSimilarity() const { return minSimilarity_; }
    const std::string& textLowercased() const { return textLowercased_; }

    // A term object of a JSON vocabulary file: "text" (required string), "weight",
    // "aliases" (strings), "tokenIds", "ctcTokenIds" (integers), "minSimilarity"; null
    // counts as absent, other keys are ignored. `where` names the object in errors
    // ("terms[2]"). Throws CustomVocabularyError::decodingFailed.
    static CustomVocabularyTerm fromJson(const nlohmann::ordered_json& json, const std::string& where = "");
    // "text" first, then each optional key only when present.
    nlohmann::ordered_json toJson() const;

    friend bool operator==(const CustomVocabularyTerm&, const CustomVocabularyTerm&) = default;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<std::int64_t>> tokenIds_;
    std::optional<std::vector<std::int64_t>> ctcTokenIds_;
    std::optional<float> minSimilarity_;
    std::string textLowercased_;
};

// Readers of JSON values shared by the vocabulary's decoders. Each throws
// CustomVocabularyError::decodingFailed naming `where`.
namespace VocabularyJson {
std::string string(const nlohmann::ordered_json& value, const std::string& where);
float number(const nlohmann::ordered_json& value, const std::string& where);
std::int64_t integer(const nlohmann::ordered_json& value, const std::string& where);
// The member, or nothing when it is missing or null.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key);
std::string path(const std::string& where, const std::string& key);
} // namespace VocabularyJson

} // namespace kelvane
