/*
 * Matches segment embeddings to stored speakers by cosine distance and keeps the speaker table and
 * the identifier counters in step. A segment enters through assignSpeaker, which looks for the
 * closest speaker and then either updates that one or founds a new one under the next free number.
 * The const searches measure the same distance but change nothing. Loading and resetting set the
 * counters afresh from the identifiers they handle, whereas an insertion through upsertSpeaker can
 * only raise them. Speakers are handed out as copies, so a caller changes the database only
 * through these methods.
 */
#include "speech/Diarizer/Clustering/SpeakerManager.h"

#include "speech/Diarizer/Clustering/EmbeddingMath.h"
#include "speech/Diarizer/Clustering/SpeakerLog.h"
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "speech/Diarizer/Core/DiarizationResult.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "platform/text/FloatText.h"

#include <algorithm>
#include <limits>

namespace kelvane {

using tolvek::text::swiftText;
using Level = AppLogger::Level;

namespace {

// Starting value of the closest-speaker search, and the distance reported when there is no match.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr int64_t kLargestId = std::numeric_limits<int64_t>::max();
// Weight the old voiceprint keeps when a close segment refines it.
constexpr float kRefineAlpha = 0.9f;
constexpr float kMinimumEnergy = 0.01f;

// n + 1, staying at the largest number rather than wrapping.
int64_t successor(int64_t n) { return n == kLargestId ? kLargestId : n + 1; }

} // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold), embeddingThreshold(embeddingThreshold), minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration), logger_("SpeakerManager") {}

void SpeakerManager::log(Level level, std::string_view message) const { speakerLog(logger_, level, message); }

// Never lowers a counter. With highest 2 and next 3, covering 7 gives 7 and 8, while covering 1
// changes nothing.
void SpeakerManager::coverIdentifier(int64_t number) {
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    nextSpeakerId_ = std::max(nextSpeakerId_, successor(number));
}

// Returns nothing when the embedding has the wrong length, when an unmatched segment is too short,
// or when no identifier is left; in these cases neither the table nor the counters change.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration, float /*confidence*/,
                                                     std::optional<float> speakerThresholdOverride,
                                                     const std::optional<std::string>& /*newName*/) {
    if (embedding.size() != embeddingSize) {
        log(Level::error, "Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const float threshold = speakerThresholdOverride.value_or(speakerThreshold);
    const auto [closestId, distance] = findClosestSpeaker(normalized);
    if (closestId && distance < threshold) {
        // The override affects only whether the segment matches. Whether the voiceprint is refined
        // is decided inside this call, by comparing the same distance with embeddingThreshold.
        updateExistingSpeaker(*closestId, normalized, speechDuration, distance);
        // Fetched again so that the copy returned includes the update just made.
        return getSpeaker(*closestId);
    }
    // The minimum applies only to founding a speaker; a short segment that matched was already
    // handled above. A segment of exactly the minimum length is enough, and the negated form also
    // turns away a NaN duration.
    if (!(minSpeechDuration <= speechDuration)) {
        log(Level::debug, "Audio segment too short (" + swiftText(speechDuration) + "s) to create new speaker");
        return std::nullopt;
    }

    // Identifiers already in the table (loaded, upserted or kept as permanent) are skipped,
    // never overwritten.
    int64_t number = nextSpeakerId_;
    // If next is 3 while "3" and "4" are taken, the new speaker becomes "5" and next becomes 6.
    // The check against the largest number comes before the increment, which would otherwise
    // overflow.
    while (speakerDatabase_.contains(std::to_string(number))) {
        if (number == kLargestId) {
            log(Level::error, "No free speaker identifier left");
            return std::nullopt;
        }
        ++number;
    }
    const std::string id = std::to_string(number);
    nextSpeakerId_ = successor(number);
    highestSpeakerId_ = std::max(highestSpeakerId_, number);

    const SpeakerTimestamp now = speakerTimestampNow();
    Speaker speaker(id, "Speaker " + id, normalized, speechDuration, now, now, false);
    // The founding segment also becomes an entry in the speaker's history, under a fresh random
    // identifier and with the same timestamp as the speaker's creation.
    speaker.addRawEmbedding(RawEmbedding(makeRandomUUIDText(), normalized, now));
    speakerDatabase_.store(std::move(speaker));
    log(Level::info, "Created new speaker " + id + " (distance to closest: " + swiftText(distance) + ")");
    return getSpeaker(id);
}

// The strict comparison keeps the earlier speaker on a tie. It also means that a NaN distance
// never wins, so the result can be empty even when the table is not.
std::pair<std::optional<std::string>, float> SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
    const Speaker* best = nullptr;
    float bestDistance = kInfinity;
    for (const Speaker& speaker : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < bestDistance) {
            best = &speaker;
            bestDistance = distance;
        }
    }
    if (!best) return {std::nullopt, kInfinity};
    return {best->id(), bestDistance};
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                                           float distance) {
    Speaker* speaker = speakerDatabase_.find(speakerId);
    if (!speaker) {
        log(Level::error, "Speaker " + speakerId + " not found in database");
        return;
    }
    // With an embeddingThreshold of 0.4, a distance of 0.3 takes this branch and 0.5 only adds
    // speech time below. In this branch the duration goes to updateMainEmbedding instead of being
    // added here. A close embedding whose energy is not above the minimum leaves the speaker
    // entirely unchanged, its duration and update time included.
    if (distance < embeddingThreshold) {
        if (embeddingmath::energy(embedding) > kMinimumEnergy) {
            speaker->updateMainEmbedding(duration, embedding, makeRandomUUIDText(), kRefineAlpha);
        }
        return;
    }
    speaker->duration += duration;
    speaker->updatedAt = speakerTimestampNow();
}

// Uses the embedding as given, without the length check and normalisation of assignSpeaker. At a
// threshold of 0.5 a distance of exactly 0.5 is a match here but not there. When the closest
// speaker is too far away, its real distance is dropped and infinity is returned.
std::pair<std::optional<std::string>, float> SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                                         std::optional<float> speakerThresholdOverride) const {
    const float threshold = speakerThresholdOverride.value_or(speakerThreshold);
    auto [id, distance] = findClosestSpeaker(embedding);
    if (id && distance <= threshold) return {std::move(id), distance};
    return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::Match> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                        std::optional<float> speakerThresholdOverride) const {
    const float threshold = speakerThresholdOverride.value_or(speakerThreshold);
    std::vector<Match> matches;
    for (const Speaker& speaker : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // A NaN distance fails this test and so never reaches the sort, whose comparison needs
        // values that can be ordered.
        if (distance <= threshold) matches.push_back({speaker.id(), distance});
    }
    // The sort must be stable to leave equal distances in table order.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.distance < b.distance; });
    return matches;
}

// The identifiers come back in table order, unlike those of speakerIds; permanentSpeakerIds sorts
// them itself.
std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> ids;
    for (const Speaker& speaker : speakerDatabase_) {
        if (predicate(speaker)) ids.push_back(speaker.id());
    }
    return ids;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    // After this, an identifier can be taken only by a permanent speaker that was kept or by an
    // earlier entry of the same list.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    // Only the speakers this call stores, merges or overwrites count for the counters.
    int64_t highest = 0;
    for (const Speaker& given : speakers) {
        const std::string& id = given.id();
        if (given.currentEmbedding.size() != embeddingSize) {
            log(Level::warning,
                "Skipping speaker " + id + " - invalid embedding size: " + std::to_string(given.currentEmbedding.size()));
            continue;
        }
        if (Speaker* existing = speakerDatabase_.find(id)) {
            const bool protectedSpeaker = existing->isPermanent && preserveIfPermanent;
            // Inside this switch, continue goes on to the next given speaker and so bypasses the
            // counter and the log line after it, while break leaves only the switch and reaches
            // both.
            switch (mode) {
            case SpeakerInitializationMode::skip:
                log(Level::warning, "Speaker " + id + " is already initialized. Skipping new speaker.");
                continue;
            case SpeakerInitializationMode::merge:
                if (protectedSpeaker) {
                    log(Level::warning, "Failed to merge Speaker " + id + " into Speaker " + existing->id() +
                                            " because the existing speaker is permanent. Skipping");
                    continue;
                }
                log(Level::warning, "Speaker " + id + " is already initialized. Merging with old speaker.");
                existing->mergeWith(given, given.name);
                break;
            case SpeakerInitializationMode::overwrite:
            case SpeakerInitializationMode::reset:
                if (protectedSpeaker) {
                    log(Level::warning, "Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                    continue;
                }
                log(Level::warning, "Speaker " + id + " is already initialized. Overwriting old speaker.");
                // Replaces the entry where it stands, so the speaker keeps its place in table
                // order and with it its rank in ties.
                speakerDatabase_.store(given);
                break;
            }
        } else {
            speakerDatabase_.store(given);
        }
        if (auto number = numericSpeakerId(id)) highest = std::max(highest, *number);
        log(Level::info,
            "Initialized known speaker: " + id + " with " + std::to_string(given.rawEmbeddings.size()) + " raw embeddings");
    }
    // The counters are set here, not raised. Loading "3" and "7" gives highest 7 and next 8. If
    // nothing was loaded they become 0 and 1, even when the table still holds other speakers;
    // assignSpeaker then steps over the identifiers that are taken.
    highestSpeakerId_ = highest;
    nextSpeakerId_ = successor(highest);
    log(Level::info, "Initialized with " + std::to_string(speakerDatabase_.size()) +
                         " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent) {
        speakerDatabase_.retain([](const Speaker& speaker) { return speaker.isPermanent; });
        // Only the speakers that were kept count, so numbers above them are handed out again.
        // Permanent speakers "2" and "12" give highest 12 and next 13; if no kept identifier is
        // numeric, the counters return to 0 and 1.
        std::optional<int64_t> highest;
        for (const Speaker& speaker : speakerDatabase_) {
            if (auto number = numericSpeakerId(speaker.id())) highest = std::max(highest.value_or(*number), *number);
        }
        highestSpeakerId_ = highest.value_or(0);
        nextSpeakerId_ = successor(highestSpeakerId_);
    } else {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    }
    log(Level::info, "Speaker database reset");
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings, speaker.updateCount,
                  speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

// For a stored speaker the creation time is left alone and createdAt is ignored; a missing name
// keeps the old one, and a missing updatedAt becomes the current time.
void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, int64_t updateCount,
                                   std::optional<SpeakerTimestamp> createdAt, std::optional<SpeakerTimestamp> updatedAt,
                                   bool isPermanent) {
    if (Speaker* existing = speakerDatabase_.find(id)) {
        existing->currentEmbedding = currentEmbedding;
        existing->duration = duration;
        existing->rawEmbeddings = rawEmbeddings;
        existing->updateCount = updateCount;
        existing->updatedAt = updatedAt.value_or(speakerTimestampNow());
        if (name) existing->name = *name;
        // Passing false does not clear the flag; revokePermanence does that.
        if (isPermanent) existing->isPermanent = true;
        log(Level::info, "Updated existing speaker: " + id);
        return;
    }
    Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt, updatedAt, isPermanent);
    // History and update count are assigned directly, so the speaker starts with exactly the
    // values given.
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speakerDatabase_.store(std::move(speaker));
    if (auto number = numericSpeakerId(id)) coverIdentifier(*number);
    log(Level::info, "Inserted new speaker: " + id);
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    ids.reserve(speakerDatabase_.size());
    for (const Speaker& speaker : speakerDatabase_) ids.push_back(speaker.id());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Full copies in table order, which lets a caller remove speakers while going through the list, as
// removeSnapshotMatches does.
std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    return std::vector<Speaker>(speakerDatabase_.begin(), speakerDatabase_.end());
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    if (const Speaker* speaker = speakerDatabase_.find(id)) return *speaker;
    return std::nullopt;
}

} // namespace kelvane
