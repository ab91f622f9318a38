#pragma once

#include "speech/Diarizer/Clustering/SpeakerIdentity.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvane {

class Speaker;

// A compact, immutable copy of a speaker with a numeric identifier, for other threads and
// for display. Hashes by `id`; equal when `id` and `name` are equal.
struct SendableSpeaker {
    SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding, SpeakerTimestamp createdAt,
                    SpeakerTimestamp updatedAt);
    // `id` is the speaker's identifier read as a decimal integer ("7" → 7, "+3" → 3,
    // "-2" → −2); any other identifier gives a non-negative hash of its text, which may
    // differ from run to run.
    explicit SendableSpeaker(const Speaker& speaker);

    // `name`, or "Speaker #<id>" when the name is empty.
    std::string label() const;

    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }

    int64_t id = 0;
    std::string name;
    float duration = 0.0f; // seconds of speech
    std::vector<float> mainEmbedding;
    SpeakerTimestamp createdAt = 0.0;
    SpeakerTimestamp updatedAt = 0.0;
};

} // namespace kelvane

template <>
struct std::hash<kelvane::SendableSpeaker> {
    size_t operator()(const kelvane::SendableSpeaker& speaker) const noexcept { return std::hash<int64_t>{}(speaker.id); }
};
