/*
 * Makes a numeric-id copy of a speaker and its display label. The converting constructor derives
 * the id from the text identifier and hands the fields to the memberwise one.
 */
#include "speech/Diarizer/Clustering/SendableSpeaker.h"

#include "speech/Diarizer/Clustering/Speaker.h"

#include <limits>

namespace kelvane {

namespace {

int64_t sendableId(const std::string& identifier) {
    if (auto number = numericSpeakerId(identifier)) return *number;
    // Masking clears the top bit, so the cast cannot go negative. Two identifiers may still share
    // an id, by hash collision or as "7" and "+7".
    return static_cast<int64_t>(std::hash<std::string>{}(identifier) & static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

} // namespace

SendableSpeaker::SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerTimestamp createdAt, SpeakerTimestamp updatedAt)
    : id(id), name(std::move(name)), duration(duration), mainEmbedding(std::move(mainEmbedding)), createdAt(createdAt),
      updatedAt(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(sendableId(speaker.id()), speaker.name, speaker.duration, speaker.currentEmbedding, speaker.createdAt,
                      speaker.updatedAt) {}

std::string SendableSpeaker::label() const {
    if (!name.empty()) return name;
    return "Speaker #" + std::to_string(id);
}

} // namespace kelvane
