/*
 * Builds segment embeddings and converts them to and from JSON. Fresh embeddings are normalised on
 * entry, while decoded ones go through a private constructor that takes the values unchanged. The
 * speakerjson helpers hold the checks on kinds and ranges and report failures as the JSON
 * library's own exceptions, so callers can handle a bad record in one place.
 */
#include "speech/Diarizer/Clustering/RawEmbedding.h"

#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

#include <cfloat>
#include <cmath>

namespace kelvane {

using json = nlohmann::ordered_json;

RawEmbedding::RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerTimestamp timestamp)
    : segmentId_(canonicalSegmentId(segmentId)), embedding_(VDSPOperations::l2Normalize(embedding)), timestamp_(timestamp) {}

// The tag selects this overload for decoded records. Normalising again could shift the last bits
// of a stored embedding.
RawEmbedding::RawEmbedding(Stored, std::string segmentId, std::vector<float> embedding, SpeakerTimestamp timestamp)
    : segmentId_(std::move(segmentId)), embedding_(std::move(embedding)), timestamp_(timestamp) {}

json RawEmbedding::toJSON() const {
    json record = json::object();
    record["segmentId"] = segmentId_;
    record["embedding"] = speakerjson::encodeEmbedding(embedding_);
    record["timestamp"] = speakerjson::encodeTimestamp(timestamp_);
    return record;
}

RawEmbedding RawEmbedding::fromJSON(const json& record) {
    if (!record.is_object()) {
        throw json::type_error::create(302, "a history entry must be an object, but is " + std::string(record.type_name()), &record);
    }
    const json& idValue = speakerjson::requiredKey(record, "segmentId");
    std::string segmentId = speakerjson::decodeText(idValue);
    if (!isUUIDText(segmentId)) {
        throw json::type_error::create(302, "segmentId is not UUID text: " + segmentId, &idValue);
    }
    // Embedding and timestamp are decoded as constructor arguments, whose evaluation order the
    // language leaves open, so when both are bad either error may surface.
    return RawEmbedding(Stored{}, canonicalSegmentId(segmentId),
                        speakerjson::decodeEmbedding(speakerjson::requiredKey(record, "embedding")),
                        speakerjson::decodeTimestamp(speakerjson::requiredKey(record, "timestamp")));
}

namespace speakerjson {

json encodeFloat(float value) {
    // The library would write a non-finite number as null, which decodeFloat refuses, so the
    // failure is raised when writing instead of when reading back.
    if (!std::isfinite(value)) throw json::type_error::create(302, "a value is not a finite number", nullptr);
    return static_cast<double>(value);
}

float decodeFloat(const json& value) {
    if (!value.is_number()) {
        throw json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()), &value);
    }
    const double number = value.get<double>();
    // The negated comparison also catches NaN, for which <= is false. 1e39 is refused, while 1e-60
    // passes and becomes 0 in the cast.
    if (!(std::fabs(number) <= static_cast<double>(FLT_MAX))) {
        throw json::type_error::create(302, "number does not fit in a 32-bit float: " + value.dump(), &value);
    }
    return static_cast<float>(number);
}

json encodeEmbedding(const std::vector<float>& embedding) {
    json values = json::array();
    for (float value : embedding) values.push_back(encodeFloat(value));
    return values;
}

std::vector<float> decodeEmbedding(const json& value) {
    if (!value.is_array()) {
        throw json::type_error::create(302, "type must be array, but is " + std::string(value.type_name()), &value);
    }
    std::vector<float> embedding;
    embedding.reserve(value.size());
    for (const json& element : value) embedding.push_back(decodeFloat(element));
    return embedding;
}

json encodeTimestamp(SpeakerTimestamp timestamp) {
    if (!std::isfinite(timestamp)) {
        throw json::type_error::create(302, "a timestamp is not a finite number", nullptr);
    }
    return timestamp;
}

SpeakerTimestamp decodeTimestamp(const json& value) {
    if (!value.is_number()) {
        throw json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()), &value);
    }
    // Kept as a double: at present-day epoch values a 32-bit float could not even tell
    // neighbouring seconds apart.
    return value.get<double>();
}

// The reference points into `record` and is valid only while that value lives unchanged.
const json& requiredKey(const json& record, const char* key) { return record.at(key); }

std::string decodeText(const json& value) {
    if (!value.is_string()) {
        throw json::type_error::create(302, "type must be string, but is " + std::string(value.type_name()), &value);
    }
    return value.get<std::string>();
}

} // namespace speakerjson

} // namespace kelvane
