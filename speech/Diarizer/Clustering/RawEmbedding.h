#pragma once

#include "speech/Diarizer/Clustering/SpeakerIdentity.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelvane {

// One stored segment embedding of a speaker: the segment it came from, its voiceprint and
// when it was recorded. Fixed once made.
class RawEmbedding {
public:
    // The embedding is stored L2-normalised. `segmentId` is a UUID text (makeRandomUUIDText()),
    // kept in canonical upper case.
    RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerTimestamp timestamp);

    const std::string& segmentId() const { return segmentId_; }
    const std::vector<float>& embedding() const { return embedding_; }
    SpeakerTimestamp timestamp() const { return timestamp_; }

    // The record with "segmentId", "embedding" and "timestamp", in that order. Writing fails (with the
    // encoder's type_error) on a value JSON cannot hold: NaN or an infinity.
    nlohmann::ordered_json toJSON() const;
    // Every key required and of its kind; the embedding is taken as stored, not normalised,
    // and the segment id must be UUID text (kept in its upper-case form). Fails with the
    // decoder's error (nlohmann::json::exception).
    static RawEmbedding fromJSON(const nlohmann::ordered_json& record);

private:
    struct Stored {};
    RawEmbedding(Stored, std::string segmentId, std::vector<float> embedding, SpeakerTimestamp timestamp);

    std::string segmentId_;
    std::vector<float> embedding_;
    SpeakerTimestamp timestamp_ = 0.0;
};

namespace speakerjson {
// Shared by the speaker and history records.
// A float is written as its exact double, which the JSON text round-trips, so records read
// back bit for bit; NaN and infinities (which JSON cannot hold) fail.
nlohmann::ordered_json encodeFloat(float value);
float decodeFloat(const nlohmann::ordered_json& value);
nlohmann::ordered_json encodeEmbedding(const std::vector<float>& embedding);
std::vector<float> decodeEmbedding(const nlohmann::ordered_json& value);
nlohmann::ordered_json encodeTimestamp(SpeakerTimestamp timestamp);
SpeakerTimestamp decodeTimestamp(const nlohmann::ordered_json& value);
// The value under `key`; a missing key is the decoder's out_of_range error.
const nlohmann::ordered_json& requiredKey(const nlohmann::ordered_json& record, const char* key);
std::string decodeText(const nlohmann::ordered_json& value);
} // namespace speakerjson

} // namespace kelvane

namespace kelvane::speakerjson {
// Lets `json j = record;` and `j.get<Record>()` work with either JSON flavour for a record
// type with toJSON() and a static fromJSON().
template <typename Record>
struct RecordSerializer {
    template <typename BasicJson>
    static void to_json(BasicJson& json, const Record& value) {
        json = BasicJson(value.toJSON());
    }
    template <typename BasicJson>
    static Record from_json(const BasicJson& json) {
        return Record::fromJSON(nlohmann::ordered_json(json));
    }
};
} // namespace kelvane::speakerjson

template <>
struct nlohmann::adl_serializer<kelvane::RawEmbedding> : kelvane::speakerjson::RecordSerializer<kelvane::RawEmbedding> {};
