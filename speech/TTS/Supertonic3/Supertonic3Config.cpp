/*
 * Converts the acoustic configuration between JSON text and its struct. Decoding goes through two
 * checked lookups, one for presence and one for integer type, whose messages name the key and the
 * enclosing object.
 */
#include "speech/TTS/Supertonic3/Supertonic3Config.h"

#include "speech/Shared/JSONInteger.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace kelvane {

namespace {

// The reference returned points into object, so it is valid only while the parsed document lives.
const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& where) {
    if (!object.is_object()) throw std::runtime_error(where + " is not an object");
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error("key '" + std::string(key) + "' not found in " + where);
    return *it;
}

std::int64_t integer(const nlohmann::json& object, const char* key, const std::string& where) {
    const auto& value = member(object, key, where);
    if (!value.is_number()) throw std::runtime_error("'" + std::string(key) + "' in " + where + " is not an integer");
    // An empty result is sorted into two reasons: a fraction such as 44100.5 is "not an integer",
    // while a whole number such as 1e30 "does not fit 64 bits".
    const auto number = jsonInteger(value);
    if (!number && value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>())
        throw std::runtime_error("'" + std::string(key) + "' in " + where + " is not an integer");
    if (!number) throw std::runtime_error("'" + std::string(key) + "' in " + where + " does not fit 64 bits");
    return *number;
}

} // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view json) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(std::string("malformed JSON: ") + error.what());
    }
    const auto& ae = member(document, "ae", "the document");
    const auto& ttl = member(document, "ttl", "the document");
    Supertonic3Config config;
    config.ae.sampleRate = integer(ae, "sample_rate", "'ae'");
    config.ae.baseChunkSize = integer(ae, "base_chunk_size", "'ae'");
    config.ttl.chunkCompressFactor = integer(ttl, "chunk_compress_factor", "'ttl'");
    config.ttl.latentDim = integer(ttl, "latent_dim", "'ttl'");
    return config;
}

// Writes the same four numbers under the same keys that decode reads, so decoding the result gives
// an equal configuration.
std::string Supertonic3Config::encode() const {
    nlohmann::json document = {
        {"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
        {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}},
    };
    return document.dump();
}

} // namespace kelvane
