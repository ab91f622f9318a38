#pragma once

// The online diarizer's settings, which its callers find through this header.
#include "speech/Diarizer/Core/DiarizerConfig.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// One speaker turn. Every segment made gets a fresh random id (canonical upper-case UUID
// text), so two segments built from the same values still differ.
struct TimedSpeakerSegment {
    std::string id;
    std::string speakerId;
    std::vector<float> embedding; // may be empty
    float startTimeSeconds = 0.0f;
    float endTimeSeconds = 0.0f;
    float qualityScore = 0.0f;

    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds, float endTimeSeconds,
                        float qualityScore);

    // end − start, not clamped.
    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

// The embedding of one local speaker in one segmentation chunk.
struct ChunkEmbedding {
    std::string speakerId;
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    bool operator==(const ChunkEmbedding&) const = default;
};
// Every key written and required when reading.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ChunkEmbedding, speakerId, chunkIndex, speakerIndex, startTimeSeconds, endTimeSeconds, embedding256,
                                   rho128)

// Stage durations of one run, seconds.
struct PipelineTimings {
    double modelCompilationSeconds = 0.0;
    double audioLoadingSeconds = 0.0;
    double segmentationSeconds = 0.0;
    double embeddingExtractionSeconds = 0.0;
    double speakerClusteringSeconds = 0.0;
    double postProcessingSeconds = 0.0;
    double totalInferenceSeconds = 0.0;  // segmentation + embedding extraction + clustering
    double totalProcessingSeconds = 0.0; // sum of the six stages

    PipelineTimings() = default;
    // Stores the six stages and computes both totals.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    // Stage name → percentage of the total; empty unless the total is above 0.
    std::map<std::string, double> stagePercentages() const;
    // The longest stage; ties go to the earlier one.
    std::string bottleneckStage() const;
};
// Eight keys; the totals are read as stored, not recomputed.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PipelineTimings, modelCompilationSeconds, audioLoadingSeconds, segmentationSeconds,
                                   embeddingExtractionSeconds, speakerClusteringSeconds, postProcessingSeconds, totalInferenceSeconds,
                                   totalProcessingSeconds)

// The outcome of one diarization run.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

struct ModelPaths {
    std::string segmentationPath;
    std::string embeddingPath;
};

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0.0f;
    std::vector<std::string> issues;
};

// A fresh random (version 4) UUID as canonical upper-case text.
std::string makeRandomUUIDText();

} // namespace kelvane
