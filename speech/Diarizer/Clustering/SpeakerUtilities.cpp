/*
 * Turns distances between voice embeddings into decisions about which speaker a segment belongs
 * to, and computes the speaker values that follow from them. A segment usually passes from
 * findClosestSpeaker, whose distance comes from cosineDistance, to shouldAssignSpeaker, and then
 * to updateSpeakerWithSegment or createSpeaker; the caller makes these calls in turn and stores
 * the results. A new embedding must pass validateEmbedding before it is normalised and kept, so
 * stored vectors differ in direction and not in scale. Bad input is reported through the return
 * value, as an infinite distance, an absent optional or a failure with its reason.
 */
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"

#include "speech/Diarizer/Clustering/EmbeddingMath.h"
#include "speech/Diarizer/Clustering/SpeakerLog.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "platform/text/ConfigText.h"
#include "platform/text/FloatText.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kelvane {

using tolvek::text::swiftText;
using Level = AppLogger::Level;

namespace {

// Stands for "not comparable" as a distance: it loses each strict less-than test below, so it can
// neither win the search for the closest speaker nor lead to an assignment.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Where this type validates an embedding itself, it asks for at least this magnitude.
constexpr float kMinimumMagnitude = 0.1f;
// Energies this close to 1 are taken as unit length.
constexpr float kUnitTolerance = 0.001f;
// Below this distance a segment belongs to the speaker whatever its duration.
constexpr float kVeryHighConfidenceDistance = 0.2f;

void log(Level level, std::string_view message) { speakerLog(SpeakerUtilities::logger(), level, message); }

} // namespace

const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::macOS{};
// Only the assignment limit differs from the defaults. A two-second segment at distance 0.6 is
// assigned with the macOS values (0.6 < 0.65) but refused with these as too far.
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::iOS{.maxDistanceForAssignment = 0.55f};
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::current{};

void SpeakerUtilities::AssignmentConfig::validate() const {
    const struct {
        const char* name;
        float value;
    } fields[] = {{"maxDistanceForAssignment", maxDistanceForAssignment},
                  {"maxDistanceForUpdate", maxDistanceForUpdate},
                  {"minSpeakerDuration", minSpeakerDuration},
                  {"minSegmentDuration", minSegmentDuration}};
    // Only NaN is rejected; infinite, zero and negative limits pass.
    for (const auto& field : fields)
        if (std::isnan(field.value))
            throw std::invalid_argument(
                tolvek::text::ruleText(std::string("AssignmentConfig.") + field.name, "a number", field.value));
}

std::string SpeakerUtilities::AssignmentConfig::description() const {
    return tolvek::text::ConfigText("AssignmentConfig")
        .field("maxDistanceForAssignment", maxDistanceForAssignment)
        .field("maxDistanceForUpdate", maxDistanceForUpdate)
        .field("minSpeakerDuration", minSpeakerDuration)
        .field("minSegmentDuration", minSegmentDuration)
        .str();
}

SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                                               std::vector<float> embedding, SpeakerTimestamp createdAt,
                                                               SpeakerTimestamp updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt), updatedAt(updatedAt) {
    // The id parameter has already been moved from, so the default name has to read the member. Id
    // "3" without a name gives "Speaker 3"; a name that is present but empty is kept as it is.
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

const AppLogger& SpeakerUtilities::logger() {
    // Built on the first call, and the language makes that initialisation safe when several
    // threads arrive together.
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) {
        log(Level::error, "Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
        return kInfinity;
    }
    const float product = embeddingmath::dot(a, b);
    const float energyA = embeddingmath::energy(a);
    const float energyB = embeddingmath::energy(b);
    if (energyA <= 0.0f || energyB <= 0.0f) {
        log(Level::warning, "Zero magnitude embedding detected");
        return kInfinity;
    }
    const bool unitLength = std::fabs(energyA - 1.0f) <= kUnitTolerance && std::fabs(energyB - 1.0f) <= kUnitTolerance;
    // The roots are taken separately because the product of two small energies can underflow:
    // 1e-25 times 1e-25 is 0 in a 32-bit float, while the two roots still multiply to about 1e-25.
    const float similarity = unitLength ? product : product / (std::sqrt(energyA) * std::sqrt(energyB));
    // Rounding can push the similarity slightly outside −1 to 1. Clamping both ends keeps the
    // distance within 0 to 2, so nearly identical vectors give 0 and not a tiny negative number.
    if (similarity <= -1.0f) return 2.0f;
    return 1.0f - std::min(similarity, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        log(Level::error, "Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(embeddingmath::energy(embedding));
    // Negated so that a NaN magnitude is refused as well; a plain "magnitude <= minMagnitude"
    // would let it through. A magnitude equal to the minimum is also refused.
    if (!(minMagnitude < magnitude)) {
        log(Level::warning, "Low magnitude embedding: " + swiftText(magnitude));
        return false;
    }
    // An infinite element makes the magnitude infinite, which passes the minimum test above, so
    // the elements have to be looked at one by one.
    if (std::any_of(embedding.begin(), embedding.end(), [](float value) { return !std::isfinite(value); })) {
        log(Level::error, "Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    const float confidence = 1.0f - distance;
    // Tested first, and neither distance limit of the config is consulted. At distance 0.15 a
    // segment of 0.5 s is assigned, but with the default 4 s minimum it does not update the
    // embedding.
    if (distance < kVeryHighConfidenceDistance) {
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        // Updating is stricter than assigning. With the defaults, a 5 s segment at distance 0.5 is
        // assigned without an update (0.5 > 0.45), while at 0.4 it does both.
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    }
    // The distance is acceptable here, so the duration must have failed the test above. A NaN
    // distance fails each comparison and ends at "Distance too far".
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(const std::vector<float>& embedding,
                                                                      const std::vector<Speaker>& candidates) {
    // Points into the caller's list, so a Speaker is copied only once, on return, and not at each
    // improvement.
    const Speaker* best = nullptr;
    float bestDistance = kInfinity;
    for (const Speaker& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        // The strict comparison keeps the earlier of two equal candidates and skips infinite or
        // NaN distances. Distances of infinity, 0.4 and 0.4 select the second candidate.
        if (distance < bestDistance) {
            best = &candidate;
            bestDistance = distance;
        }
    }
    if (!best) return {std::nullopt, kInfinity};
    return {*best, bestDistance};
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(const std::string& id,
                                                                                  const std::optional<std::string>& name,
                                                                                  float duration, const std::vector<float>& embedding,
                                                                                  const AssignmentConfig& config) {
    // Checked before the embedding, so a segment failing on both counts reports its duration. A
    // duration equal to the minimum is accepted.
    if (config.minSpeakerDuration > duration) {
        return SpeakerCreationResult::failure("Duration " + swiftText(duration) + " < minimum " +
                                              swiftText(config.minSpeakerDuration));
    }
    if (!validateEmbedding(embedding, kMinimumMagnitude)) {
        return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
    }
    // One clock reading serves both timestamps, so a new speaker starts with createdAt equal to
    // updatedAt.
    const SpeakerTimestamp now = speakerTimestampNow();
    return SpeakerCreationResult::success(SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                                       const std::vector<float>& embedding, const AssignmentConfig& config) {
    const SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (const std::string* reason = result.reason()) {
        log(Level::error, "Failed to create speaker: " + *reason);
        return std::nullopt;
    }
    // The result holds either a reason or parameters. The return above has dealt with the reason,
    // so this pointer is not null.
    const SpeakerCreationParams& params = *result.params();
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt, false);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(const std::vector<float>& current,
                                                                    const std::vector<float>& newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, kMinimumMagnitude)) {
        log(Level::error, "Invalid embeddings for update");
        return std::nullopt;
    }
    // Both sides are scaled to unit length first, so alpha weighs directions and not loudness of
    // the vectors: with 0.9 the new embedding counts for 0.1 however large its values are.
    return embeddingmath::blend(VDSPOperations::l2Normalize(current), VDSPOperations::l2Normalize(newEmbedding), alpha);
}

std::optional<SpeakerUtilities::RawEmbeddingAddition> SpeakerUtilities::addRawEmbedding(const std::vector<RawEmbedding>& history,
                                                                                        const std::string& segmentId,
                                                                                        const std::vector<float>& embedding,
                                                                                        SpeakerTimestamp timestamp,
                                                                                        int64_t maxCapacity) {
    if (!validateEmbedding(embedding, kMinimumMagnitude)) {
        log(Level::warning, "Invalid embedding for segment " + canonicalSegmentId(segmentId));
        return std::nullopt;
    }
    // Works on a copy, leaving the caller's history intact. The emptiness test below guards the
    // erase when the capacity is zero or negative; the new entry is still appended then.
    std::vector<RawEmbedding> updated = history;
    // One entry goes, even when the history is longer than the capacity.
    if (!updated.empty() && static_cast<int64_t>(updated.size()) >= maxCapacity) updated.erase(updated.begin());
    updated.emplace_back(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    // Counted after the append, so a history of two becomes three and gives true. It must be read
    // before the move in the next statement empties the vector.
    const bool shouldRecalculate = updated.size() > 2;
    return RawEmbeddingAddition{std::move(updated), shouldRecalculate};
}

SpeakerUtilities::RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& history,
                                                                           const std::string& segmentId) {
    RawEmbeddingRemoval removal{history, std::nullopt, false};
    // Entries are compared with the canonical form of the id, not with the text as passed in.
    const std::string wanted = canonicalSegmentId(segmentId);
    for (auto it = removal.updated.begin(); it != removal.updated.end(); ++it) {
        if (it->segmentId() != wanted) continue;
        // Copied out before the erase, which invalidates the iterator; the loop therefore has to
        // stop afterwards. Later entries with the same id stay. Without a match the history comes
        // back unchanged and the flag stays false.
        removal.removed = *it;
        removal.updated.erase(it);
        removal.shouldRecalculate = !removal.updated.empty();
        break;
    }
    return removal;
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
    const std::vector<float>& segmentEmbedding, float segmentDuration, const std::string& segmentId, float alpha,
    float minSegmentDuration) {
    if (segmentDuration < minSegmentDuration) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, kMinimumMagnitude)) return std::nullopt;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(segmentEmbedding);
    const SpeakerTimestamp now = speakerTimestampNow();
    // The scaled values are what the history and the blend receive, so they are checked in their
    // own right.
    if (!validateEmbedding(normalized, kMinimumMagnitude)) {
        log(Level::warning, "Invalid embedding for segment " + canonicalSegmentId(segmentId));
        return std::nullopt;
    }
    SpeakerUpdateResult result;
    result.updatedRawEmbeddings = currentRawEmbeddings;
    if (result.updatedRawEmbeddings.size() >= Speaker::historyCapacity) {
        result.updatedRawEmbeddings.erase(result.updatedRawEmbeddings.begin());
    }
    result.updatedRawEmbeddings.emplace_back(segmentId, normalized, now);
    // May be absent, for example when the current embedding has another length. The history and
    // duration are still returned, so callers must test this field before replacing their
    // embedding.
    result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha);
    result.updatedDuration = currentDuration + segmentDuration;
    result.shouldRecalculate = result.updatedRawEmbeddings.size() > 2;
    return result;
}

SpeakerUtilities::SpeakerMerge SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                                               const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                                               int64_t maxCapacity) {
    SpeakerMerge merge;
    merge.mergedRaw = speaker1Raw;
    merge.mergedRaw.insert(merge.mergedRaw.end(), speaker2Raw.begin(), speaker2Raw.end());
    // A negative capacity is raised to 0 first, since converting −1 to size_t would give a huge
    // limit and keep everything.
    embeddingmath::keepNewest(merge.mergedRaw, static_cast<size_t>(std::max<int64_t>(maxCapacity, 0)));
    // Adds the full durations of both speakers, even when entries were cut from the joined
    // history.
    merge.mergedDuration = speaker1Duration + speaker2Duration;
    // Has to follow the cut, so that dropped entries have no weight in the mean.
    merge.newMainEmbedding = embeddingmath::normalizedMeanOfHistory(merge.mergedRaw);
    return merge;
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    // The explicit reference return type matters: without it the lambda would return a copy of
    // each vector.
    return embeddingmath::normalizedMean(embeddings.size(),
                                         [&](size_t index) -> const std::vector<float>& { return embeddings[index]; });
}

} // namespace kelvane
