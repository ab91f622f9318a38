#pragma once

#include "speech/Diarizer/Clustering/RawEmbedding.h"
#include "speech/Diarizer/Clustering/SpeakerIdentity.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

struct SendableSpeaker;

// One known speaker of the speaker database: a voiceprint kept L2-normalised by every
// operation here, the speech time attributed to it and the history of segment embeddings
// it was built from. A plain value: copies are independent. Two speakers are equal, and
// hash alike, when their identifiers are equal, whatever else differs.
class Speaker {
public:
    // Most recent segment embeddings kept by addRawEmbedding and merges.
    static constexpr size_t historyCapacity = 50;

    // An absent `id` becomes a new random UUID text, an absent `name` the identifier, absent
    // timestamps the current time; the embedding is stored normalised. The update count
    // starts at 1 and the history empty.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
            float duration = 0.0f, std::optional<SpeakerTimestamp> createdAt = std::nullopt,
            std::optional<SpeakerTimestamp> updatedAt = std::nullopt, bool isPermanent = false);

    const std::string& id() const { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0.0f; // seconds of speech
    SpeakerTimestamp createdAt = 0.0;
    SpeakerTimestamp updatedAt = 0.0; // last change of embedding, duration or history
    int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings; // oldest first, unless a merge had to cut it
    bool isPermanent = false;

    // Blends one segment embedding into the speaker. An embedding whose energy is not above
    // 0.01 changes nothing at all. Otherwise its normalised form joins the history (which
    // recalculates the voiceprint as the mean of the history), and when the lengths agree
    // the voiceprint becomes normalise(alpha·voiceprint + (1 − alpha)·segment) — the new
    // segment counts twice, once through the mean. Then the duration grows and the update
    // is counted.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const std::string& segmentId, float alpha = 0.9f);

    // Appends to the history and recalculates; an entry whose energy is not above 0.01 is
    // ignored. A full history (50 or more) first loses its first entry, one per call.
    void addRawEmbedding(const RawEmbedding& raw);

    // Removes the first entry with that segment and recalculates; nothing when none matches.
    std::optional<RawEmbedding> removeRawEmbedding(const std::string& segmentId);

    // The voiceprint becomes the normalised mean of the history entries that have the first
    // entry's length. An empty history, or an empty first entry, changes nothing.
    void recalculateMainEmbedding();

    // Absorbs `other`: histories joined (own first; above 50 entries sorted newest first
    // and cut to 50), durations and update counts added, the name replaced by `keepName`
    // when given. Identifier, creation time and permanence stay.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

    SendableSpeaker toSendable() const;

    // The record with the nine keys in field order. Writing fails (with the encoder's
    // type_error) on NaN or infinite values, which JSON cannot hold.
    nlohmann::ordered_json toJSON() const;
    // Every key required and of its kind; values are taken as stored: no normalisation, no
    // history limit. Fails with the decoder's error (nlohmann::json::exception).
    static Speaker fromJSON(const nlohmann::ordered_json& record);

    bool operator==(const Speaker& other) const { return id_ == other.id_; }

private:
    struct Stored {};
    explicit Speaker(Stored, std::string id);

    std::string id_;
};

} // namespace kelvane

template <>
struct std::hash<kelvane::Speaker> {
    size_t operator()(const kelvane::Speaker& speaker) const noexcept { return std::hash<std::string>{}(speaker.id()); }
};

template <>
struct nlohmann::adl_serializer<kelvane::Speaker> : kelvane::speakerjson::RecordSerializer<kelvane::Speaker> {};
