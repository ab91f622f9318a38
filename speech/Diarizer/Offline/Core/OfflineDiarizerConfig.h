#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane {

// Whether embeddings of near-identical speaker masks are reused within one FBANK batch.
struct EmbeddingSkipStrategy {
    enum class Kind { none, maskSimilarity };
    Kind kind = Kind::none;
    float threshold = 0.0f; // cosine similarity from which a mask reuses the last embedding (maskSimilarity only)

    static EmbeddingSkipStrategy none() { return {}; }
    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
    bool operator==(const EmbeddingSkipStrategy&) const = default;
};

// Every tunable of the offline diarization pipeline, grouped by stage. A plain value:
// each stage receives its own copy. The default value of every group is its preset
// (`Segmentation::community()` and so on), so `OfflineDiarizerConfig{}` is the default.
struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0; // seconds per segmentation window
        int64_t sampleRate = 16000;          // Hz
        double minDurationOn = 0.0;          // seconds: shortest kept turn (with embedding.minSegmentDurationSeconds)
        double minDurationOff = 0.0;         // seconds: pauses shorter than this (or minGapDuration) are merged
        double stepRatio = 0.2;              // hop between windows as a fraction of the window
        float speechOnsetThreshold = 0.5f;   // speech probability from which a frame counts as speech
        float speechOffsetThreshold = 0.5f;  // checked against the onset threshold; not read by any stage
        static Segmentation community() { return {}; }
    };
    struct Embedding {
        int64_t batchSize = 32;                 // FBANK and PLDA batch limit, 1...32
        bool excludeOverlap = true;             // drop frames where two local speakers talk from a mask
        double minSegmentDurationSeconds = 1.0; // seconds of overlap-free speech a mask needs; shortest turn
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();
        static Embedding community() { return {}; }
    };
    struct Clustering {
        double threshold = 0.6;    // agglomerative distance threshold, (0, 2]
        double warmStartFa = 0.07; // VBx Fa
        double warmStartFb = 0.8;  // VBx Fb
        std::optional<int64_t> minSpeakers;
        std::optional<int64_t> maxSpeakers;
        std::optional<int64_t> numSpeakers;
        bool constrainedAssignment = true; // local speakers of one window go to distinct clusters
        static Clustering community() { return {}; }
    };
    struct VBx {
        int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001; // absolute ELBO change that ends the iterations
        static VBx community() { return {}; }
    };
    struct PostProcessing {
        double minGapDurationSeconds = 0.1; // seconds: same-speaker turns closer than this merge
        bool exclusiveSegments = true;      // one speaker at a time in the final turns
        static PostProcessing community() { return {}; }
    };
    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4; // seconds: shortest unclaimed run that is re-embedded
        static ZeroVoteReembed disabled() { return {}; }
    };
    struct Export {
        std::optional<std::string> embeddingsPath; // JSON export of the per-window embeddings; none: no export
        static Export none() { return {}; }
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    ZeroVoteReembed zeroVoteReembed;
    Export exportSettings; // `export` is a C++ keyword
    bool exposeChunkEmbeddings = false;

    static OfflineDiarizerConfig defaultConfig() { return {}; }

    // The flat form: each argument lands in the field of the same-named accessor; speaker
    // counts stay unset, constrainedAssignment on, zero-vote re-embedding disabled and
    // chunk embeddings hidden.
    static OfflineDiarizerConfig flat(double clusteringThreshold, double Fa, double Fb, double windowDuration, int64_t sampleRate,
                                      double segmentationStepRatio, int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                      EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
                                      bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
                                      double segmentationMinDurationOn, double segmentationMinDurationOff, int64_t maxVBxIterations,
                                      double convergenceTolerance, std::optional<std::string> embeddingExportPath);

    // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) for the
    // first rule the configuration breaks.
    void validate() const;

    OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
    OfflineDiarizerConfig withSpeakersExactly(int64_t count) const;

    // windowDurationSeconds × sampleRate and stepRatio × samplesPerWindow, truncated toward
    // zero (the step at least 1). A product that is not finite or does not fit 64 bits
    // saturates (NaN gives 0) instead of being undefined.
    int64_t samplesPerWindow() const;
    int64_t samplesPerStep() const;

    // One line for logs.
    std::string description() const;

    // Flat accessors into the groups.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    int64_t& sampleRate() { return segmentation.sampleRate; }
    int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    int64_t& embeddingBatchSize() { return embedding.batchSize; }
    int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    int64_t& maxVBxIterations() { return vbx.maxIterations; }
    int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }
};

} // namespace kelvane
