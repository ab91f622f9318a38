/*
 * Maintains a speaker's voiceprint from its history of segment embeddings and converts the whole
 * record to and from JSON. Adding, removing or merging entries changes the history first and then
 * calls recalculateMainEmbedding, which derives the voiceprint from that history alone.
 * updateMainEmbedding goes one step further and blends the new segment into the recalculated
 * result. The fields are plain and unlocked, so calls that change a speaker must not overlap with
 * other use of it on another thread.
 */
#include "speech/Diarizer/Clustering/Speaker.h"

#include "speech/Diarizer/Clustering/EmbeddingMath.h"
#include "speech/Diarizer/Clustering/SendableSpeaker.h"
#include "speech/Diarizer/Core/DiarizationResult.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

namespace kelvane {

using json = nlohmann::ordered_json;

namespace {

// Embeddings with this energy or less carry no voice and are ignored.
constexpr float kMinimumEnergy = 0.01f;

} // namespace

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
                 float duration, std::optional<SpeakerTimestamp> createdAt, std::optional<SpeakerTimestamp> updatedAt,
                 bool isPermanent)
    : currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)), duration(duration), isPermanent(isPermanent),
      id_(id ? std::move(*id) : makeRandomUUIDText()) {
    // Set in the body because `name` is declared before `id_`: in the initializer list it would
    // read `id_` before it is constructed.
    this->name = name ? std::move(*name) : id_;
    const SpeakerTimestamp now = speakerTimestampNow();
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

Speaker::Speaker(Stored, std::string id) : id_(std::move(id)) {}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding, const std::string& segmentId, float alpha) {
    // Written as a negation so that a NaN energy is rejected too. A vector (0.05, 0.05) has energy
    // 0.005 and is ignored.
    if (!(embeddingmath::energy(embedding) > kMinimumEnergy)) return;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const SpeakerTimestamp now = speakerTimestampNow();
    addRawEmbedding(RawEmbedding(segmentId, normalized, now));
    if (currentEmbedding.size() == normalized.size()) {
        // The mean already includes the new segment. With one earlier entry (1, 0), a segment (0,
        // 1) and alpha 0.9, the mean is about (0.71, 0.71) and the blend normalises to about
        // (0.65, 0.76).
        currentEmbedding = embeddingmath::blend(currentEmbedding, normalized, alpha);
    }
    this->duration += duration;
    updatedAt = now;
    updateCount = clampedSum(updateCount, 1);
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    if (!(embeddingmath::energy(raw.embedding()) > kMinimumEnergy)) return;
    if (rawEmbeddings.size() >= historyCapacity) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(raw);
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const std::string& segmentId) {
    // Stored ids are canonical, so the argument must be too for a lower-case UUID to match.
    const std::string wanted = canonicalSegmentId(segmentId);
    for (auto it = rawEmbeddings.begin(); it != rawEmbeddings.end(); ++it) {
        if (it->segmentId() != wanted) continue;
        // Copied out before the erase, which invalidates the iterator.
        RawEmbedding removed = *it;
        rawEmbeddings.erase(it);
        recalculateMainEmbedding();
        return removed;
    }
    return std::nullopt;
}

void Speaker::recalculateMainEmbedding() {
    auto mean = embeddingmath::normalizedMeanOfHistory(rawEmbeddings);
    // Removing the last entry ends here: the voiceprint and updatedAt keep their former values.
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = speakerTimestampNow();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    // Copied first: `other` may be this very speaker.
    std::vector<RawEmbedding> joined = rawEmbeddings;
    joined.insert(joined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    // Two histories of 30 join to 60 and are cut to the newest 50; at 50 or fewer, own entries
    // stay ahead of the other's.
    embeddingmath::keepNewest(joined, historyCapacity);
    const float otherDuration = other.duration;
    const int64_t otherUpdates = other.updateCount;
    rawEmbeddings = std::move(joined);
    duration += otherDuration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    // Set even when the recalculation returned early on an empty history, since the duration and
    // count change anyway.
    updatedAt = speakerTimestampNow();
    updateCount = clampedSum(updateCount, otherUpdates);
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

json Speaker::toJSON() const {
    json history = json::array();
    for (const RawEmbedding& raw : rawEmbeddings) history.push_back(raw.toJSON());
    json record = json::object();
    record["id"] = id_;
    record["name"] = name;
    record["currentEmbedding"] = speakerjson::encodeEmbedding(currentEmbedding);
    record["duration"] = speakerjson::encodeFloat(duration);
    record["createdAt"] = speakerjson::encodeTimestamp(createdAt);
    record["updatedAt"] = speakerjson::encodeTimestamp(updatedAt);
    record["updateCount"] = updateCount;
    record["rawEmbeddings"] = std::move(history);
    record["isPermanent"] = isPermanent;
    return record;
}

Speaker Speaker::fromJSON(const json& record) {
    if (!record.is_object()) {
        throw json::type_error::create(302, "a speaker must be an object, but is " + std::string(record.type_name()), &record);
    }
    using namespace speakerjson;
    // Starts from the member defaults and fills in field by field; a failure on the way throws, so
    // no partly read speaker is returned.
    Speaker speaker(Stored{}, decodeText(requiredKey(record, "id")));
    speaker.name = decodeText(requiredKey(record, "name"));
    speaker.currentEmbedding = decodeEmbedding(requiredKey(record, "currentEmbedding"));
    speaker.duration = decodeFloat(requiredKey(record, "duration"));
    speaker.createdAt = decodeTimestamp(requiredKey(record, "createdAt"));
    speaker.updatedAt = decodeTimestamp(requiredKey(record, "updatedAt"));

    const json& count = requiredKey(record, "updateCount");
    // is_number_integer also holds for unsigned values, and those above INT64_MAX would wrap in
    // the conversion, so they are refused. So is 5.0, which parses as a float.
    if (count.is_number_integer() && !(count.is_number_unsigned() && count.get<uint64_t>() > INT64_MAX)) {
        speaker.updateCount = count.get<int64_t>();
    } else {
        throw json::type_error::create(302, "updateCount must be a 64-bit integer, but is " + count.dump(), &count);
    }

    const json& history = requiredKey(record, "rawEmbeddings");
    if (!history.is_array()) {
        throw json::type_error::create(302, "type must be array, but is " + std::string(history.type_name()), &history);
    }
    for (const json& entry : history) speaker.rawEmbeddings.push_back(RawEmbedding::fromJSON(entry));

    const json& permanent = requiredKey(record, "isPermanent");
    if (!permanent.is_boolean()) {
        throw json::type_error::create(302, "type must be boolean, but is " + std::string(permanent.type_name()), &permanent);
    }
    speaker.isPermanent = permanent.get<bool>();
    return speaker;
}

} // namespace kelvane
