#pragma once

#include "speech/Diarizer/Clustering/RawEmbedding.h"
#include "speech/Diarizer/Clustering/Speaker.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvane {

// Stateless comparison, validation, creation, update and merge of speakers by their
// embeddings, for callers that keep speaker state themselves: everything takes and returns
// plain values and changes no input. Callable from any thread at once. Arithmetic is in
// 32-bit floats, summed front to back, nothing fused.
struct SpeakerUtilities {
    // Distance limits (cosine distance) and durations (seconds) of speaker assignment.
    // The defaults are the macOS values.
    struct AssignmentConfig {
        float maxDistanceForAssignment = 0.65f; // cosine distance below which a segment goes to an existing speaker
        float maxDistanceForUpdate = 0.45f;     // cosine distance at or below which the speaker's embedding is also updated
        float minSpeakerDuration = 4.0f;        // seconds needed to create a speaker and to update an embedding
        float minSegmentDuration = 1.0f;        // seconds needed to assign at an ordinary distance

        static const AssignmentConfig macOS;
        static const AssignmentConfig iOS;
        static const AssignmentConfig current; // the macOS values

        // Throws std::invalid_argument naming the first field that is NaN: every comparison
        // with it would fail, so no segment would ever be assigned or speaker created.
        void validate() const;
        // One line for logs.
        std::string description() const;
    };

    struct AssignmentDecision {
        bool shouldAssign = false;
        bool shouldUpdate = false;
        float confidence = 0.0f; // 1 − distance
        std::string reason;
    };

    struct SpeakerCreationParams {
        // An absent name becomes "Speaker <id>".
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                              SpeakerTimestamp createdAt, SpeakerTimestamp updatedAt);

        std::string id;
        std::string name;
        float duration;
        std::vector<float> embedding;
        SpeakerTimestamp createdAt;
        SpeakerTimestamp updatedAt;
    };

    // Either the parameters of a speaker that may be created, or why not.
    class SpeakerCreationResult {
    public:
        static SpeakerCreationResult success(SpeakerCreationParams params) { return SpeakerCreationResult(std::move(params)); }
        static SpeakerCreationResult failure(std::string reason) { return SpeakerCreationResult(Failure{std::move(reason)}); }

        bool isSuccess() const { return std::holds_alternative<SpeakerCreationParams>(value_); }
        // The parameters of a success, nothing for a failure.
        const SpeakerCreationParams* params() const { return std::get_if<SpeakerCreationParams>(&value_); }
        // The reason of a failure, nothing for a success.
        const std::string* reason() const {
            const Failure* failure = std::get_if<Failure>(&value_);
            return failure ? &failure->reason : nullptr;
        }

    private:
        struct Failure {
            std::string reason;
        };
        explicit SpeakerCreationResult(std::variant<SpeakerCreationParams, Failure> value) : value_(std::move(value)) {}
        std::variant<SpeakerCreationParams, Failure> value_;
    };

    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration = 0.0f;
        bool shouldRecalculate = false;
    };

    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        float distance;
    };

    struct RawEmbeddingAddition {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate = false;
    };

    struct RawEmbeddingRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate = false;
    };

    struct SpeakerMerge {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration = 0.0f;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    // The category "SpeakerUtilities" logger every line below goes through.
    static const AppLogger& logger();

    // 1 − cosine similarity, in [0, 2]; +infinity (with an error or warning line) for
    // arrays that are empty, of different lengths or without energy. Arrays whose energies
    // are both within 0.001 of 1 count as unit length: their dot product is the similarity.
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);

    // False, with the cause logged, for an empty array, a magnitude not above
    // `minMagnitude` (a NaN makes the magnitude NaN) or an infinite element.
    static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = 0.1f);

    // Below 0.2 a segment always goes to the speaker; below the assignment limit it needs
    // the minimum segment duration too.
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                                  const AssignmentConfig& config = AssignmentConfig::current);

    // The candidate at the smallest distance; ties go to the earlier one; (none, +infinity)
    // when no distance is finite.
    static ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates);

    // Failure when the duration is below the config's minimum speaker duration ("Duration
    // 2.5 < minimum 4.0") or the embedding is unusable; otherwise the parameters with the
    // normalised embedding and both timestamps now.
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name, float duration,
                                                         const std::vector<float>& embedding,
                                                         const AssignmentConfig& config = AssignmentConfig::current);

    // A new speaker (one update counted, no history, not permanent) when the checks above
    // pass; nothing, with the reason logged, when they fail.
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                                const std::vector<float>& embedding,
                                                const AssignmentConfig& config = AssignmentConfig::current);

    // normalise(alpha·normalise(current) + (1 − alpha)·normalise(new)); nothing for an empty
    // or differently long `current` or an unusable `new`.
    static std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& newEmbedding,
                                                             float alpha);

    // The history with the normalised embedding appended (its first entry dropped when it
    // already holds `maxCapacity` or more); recalculation is advised above two entries.
    // Nothing for an unusable embedding.
    static std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& history, const std::string& segmentId,
                                                               const std::vector<float>& embedding, SpeakerTimestamp timestamp,
                                                               int64_t maxCapacity = 50);

    // The history without the first entry of that segment.
    static RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history, const std::string& segmentId);

    // A segment's effect on a speaker, or nothing when the segment is too short or its
    // embedding unusable. The history keeps at most 50 entries; the main embedding is
    // absent when updateEmbedding gives nothing.
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                                       const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                                       float currentDuration,
                                                                       const std::vector<float>& segmentEmbedding,
                                                                       float segmentDuration, const std::string& segmentId,
                                                                       float alpha = 0.9f, float minSegmentDuration = 1.0f);

    // Histories joined (speaker 1 first); above `maxCapacity` entries sorted newest first and
    // cut; the main embedding is the average of what is kept.
    static SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                      const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration, int64_t maxCapacity = 50);

    // The normalised element-wise mean of the embeddings of the first one's length; nothing
    // for no embedding or an empty first one.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
};

} // namespace kelvane
