/*
 * Gives diarization segments their random ids and derives totals, percentages and the slowest
 * stage from the pipeline's stage times. The two timing reports pair stage names with values by
 * position, through one name table and one function that lists the values.
 */
#include "speech/Diarizer/Core/DiarizationResult.h"

#include <array>
#include <cstdio>
#include <random>

namespace kelvane {

namespace {

// Same order as stageValues; changing one without the other would attach times to the wrong
// stages.
constexpr std::array<const char*, 6> kStageNames = {"Model Compilation",    "Audio Loading",      "Segmentation",
                                                    "Embedding Extraction", "Speaker Clustering", "Post Processing"};

std::array<double, 6> stageValues(const PipelineTimings& t) {
    return {t.modelCompilationSeconds,    t.audioLoadingSeconds,      t.segmentationSeconds,
            t.embeddingExtractionSeconds, t.speakerClusteringSeconds, t.postProcessingSeconds};
}

} // namespace

std::string makeRandomUUIDText() {
    // Each thread seeds its own generator once, so ids can be made concurrently without a lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    uint64_t high = generator();
    uint64_t low = generator();
    high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull; // version 4
    low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;   // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the terminating null. The bits fixed above make the third group
    // start with 4 and the fourth with 8, 9, A or B.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id(makeRandomUUIDText()), speakerId(std::move(speakerId)), embedding(std::move(embedding)), startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds), qualityScore(qualityScore) {}

// Stages of 1, 2, 3, 4, 5 and 6 s give an inference total of 3 + 4 + 5 = 12 s and a processing
// total of 21 s. Changing a stage field later does not refresh either total.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds), audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds), embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds), postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds + embeddingExtractionSeconds +
                             speakerClusteringSeconds + postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> result;
    // Prevents division by zero and, being negated, also catches a NaN total.
    if (!(totalProcessingSeconds > 0)) return result;
    auto values = stageValues(*this);
    for (size_t i = 0; i < values.size(); ++i) result[kStageNames[i]] = values[i] / totalProcessingSeconds * 100.0;
    return result;
}

std::string PipelineTimings::bottleneckStage() const {
    auto values = stageValues(*this);
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        // Strict, so when all stages are equal, as in default timings, the answer is "Model
        // Compilation".
        if (values[i] > values[best]) best = i;
    }
    return kStageNames[best];
}

} // namespace kelvane
