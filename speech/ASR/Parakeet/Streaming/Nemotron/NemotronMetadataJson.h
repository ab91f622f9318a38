#pragma once

#include "platform/text/ConfigText.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvane::nemotron_metadata {

// Reading the "metadata.json" of the Nemotron streaming models (English and multilingual).
// Integral JSON numbers are told apart from fractional ones: "56" and "56.0" are 56, "56.5"
// is no integer at all. An integral number beyond 64 bits ("18446744073709551615", "1e300")
// is no fallback either: it is refused, naming its key and its text as the file writes it.

// The file's top-level object, with the text of every number in it that JSON keeps only as
// a double (a fraction, or an integer beyond 64 bits), by its path of keys and indices.
struct MetadataObject {
    nlohmann::json json;
    std::map<std::vector<std::string>, std::string> numberTexts;
    // What a refused value follows in its message ("Invalid metadata.json: ").
    std::string refusal;
};

// Reads the file, a regular file of at most ModelFileLimits::description bytes, opened
// without waiting. A read error (std::filesystem::filesystem_error) and a parse error
// (nlohmann::json::parse_error) are thrown as they are; a top level that is not an object
// throws ASRError::processingFailed(invalidFormatMessage).
MetadataObject readObject(const std::filesystem::path& file, const std::string& invalidFormatMessage, const std::string& refusal);

// The key's integral value, or nothing when it is missing or of another kind; throws
// ASRError::processingFailed(refusal + "<key> <text>") for an integral number beyond 64 bits.
std::optional<std::int64_t> integerAt(const MetadataObject& object, const char* key);
// An array of integral numbers, or nothing when the key is missing, is no array or holds
// anything else; refuses an element beyond 64 bits as integerAt does.
std::optional<std::vector<std::int64_t>> integersAt(const MetadataObject& object, const char* key);
// An object of integral numbers, or nothing; refuses a value beyond 64 bits.
std::optional<std::map<std::string, std::int64_t>> integerMapAt(const MetadataObject& object, const char* key);

// a + b and a x b, or nothing when the result leaves 64 bits.
std::optional<std::int64_t> checkedSum(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checkedProduct(std::int64_t a, std::int64_t b);
// The byte count of a float32 array of `shape`: nothing for an empty shape, a dimension
// below 1 or a count that leaves 64 bits.
std::optional<std::int64_t> float32Bytes(const std::vector<std::int64_t>& shape);

// Adds the geometry both streaming configurations read from the file (sampleRate through
// cacheTimeShape) to a description.
template <class Config>
tolvek::text::ConfigText& describeGeometry(tolvek::text::ConfigText& text, const Config& config) {
    return text.field("sampleRate", config.sampleRate)
        .field("melFeatures", config.melFeatures)
        .field("chunkMelFrames", config.chunkMelFrames)
        .field("chunkMs", config.chunkMs)
        .field("preEncodeCache", config.preEncodeCache)
        .field("totalMelFrames", config.totalMelFrames)
        .field("vocabSize", config.vocabSize)
        .field("blankIdx", config.blankIdx)
        .field("encoderDim", config.encoderDim)
        .field("decoderHidden", config.decoderHidden)
        .field("decoderLayers", config.decoderLayers)
        .field("cacheChannelShape", config.cacheChannelShape)
        .field("cacheTimeShape", config.cacheTimeShape);
}

} // namespace kelvane::nemotron_metadata
