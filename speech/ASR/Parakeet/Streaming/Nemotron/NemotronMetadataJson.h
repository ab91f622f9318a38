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
// is no integer at all.

// The file's top-level object. A read error (std::filesystem::filesystem_error) and a parse
// error (nlohmann::json::parse_error) are thrown as they are; a top level that is not an
// object throws ASRError::processingFailed(invalidFormatMessage).
nlohmann::json readObject(const std::filesystem::path& file, const std::string& invalidFormatMessage);

// An integral JSON number that fits 64 bits: integers as they are, floats only when whole.
std::optional<std::int64_t> integerOf(const nlohmann::json& value);

// The key's integral value, or nothing when it is missing or of another kind.
std::optional<std::int64_t> integerAt(const nlohmann::json& object, const char* key);
// An array of integral numbers, or nothing when the key is missing, is no array or holds
// anything else.
std::optional<std::vector<std::int64_t>> integersAt(const nlohmann::json& object, const char* key);
// An object of integral numbers, or nothing.
std::optional<std::map<std::string, std::int64_t>> integerMapAt(const nlohmann::json& object, const char* key);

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
