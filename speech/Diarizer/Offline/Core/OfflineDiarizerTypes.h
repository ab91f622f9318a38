#pragma once

#include "speech/Shared/AudioSampleSource.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane {

// One segmentation window, handed from segmentation to embedding extraction while
// segmentation still runs.
struct SegmentationChunk {
    int64_t chunkIndex = 0;                         // 0-based window index over the whole run
    double chunkOffsetSeconds = 0.0;                // window start in the recording, seconds
    double frameDuration = 0.0;                     // seconds per frame
    std::vector<std::vector<float>> logProbs;       // [frames][powerset classes]
    std::vector<std::vector<float>> speakerWeights; // [frames][3 local speakers], 1.0 or 0.0
};

// The whole segmentation of a run, every window in window order.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;       // [windows][frames][classes]
    std::vector<std::vector<std::vector<float>>> speakerWeights; // [windows][frames][local speakers]
    int64_t numChunks = 0;
    int64_t numFrames = 0;            // frames per window
    int64_t numSpeakers = 3;          // local speakers per window
    std::vector<double> chunkOffsets; // window starts, seconds
    double frameDuration = 0.0;       // seconds per frame
};

// The embedding of one local speaker in one window, placed in time.
struct TimedEmbedding {
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;        // column in the window's speakerWeights
    int64_t startFrame = 0;          // first mask frame above 0.001 (0 when none)
    int64_t endFrame = 0;            // last such frame (startFrame when none)
    std::vector<float> frameWeights; // the mask used, one weight per frame
    double startTime = 0.0;          // seconds: window start + frameDuration × startFrame
    double endTime = 0.0;            // seconds: window start + frameDuration × (endFrame + 1)
    std::vector<float> embedding256; // speaker embedding
    std::vector<double> rho128;      // its PLDA projection
};

// What the preparation stage of a run hands to its clustering stage.
struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource; // kept for re-embedding spans
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings; // extraction order
    double audioLoadingSeconds = 0.0;
    double segmentationSeconds = 0.0;
    double embeddingExtractionSeconds = 0.0;
    double prepareWallSeconds = 0.0; // the whole stage, segmentation and extraction overlapping

    int64_t embeddingCount() const { return static_cast<int64_t>(timedEmbeddings.size()); }
    int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

// A clustering of the training embeddings (VBx, possibly re-clustered by k-means).
struct VBxOutput {
    std::vector<std::vector<double>> gamma;         // [training embedding][cluster] responsibilities
    std::vector<double> pi;                         // mixture weight per cluster
    std::vector<std::vector<int64_t>> hardClusters; // one row: a label per training embedding
    std::vector<std::vector<double>> centroids;     // k-means centres after a re-clustering, else empty
    int64_t numClusters = 0;
    std::vector<double> elbos;                   // evidence lower bound after each iteration
    bool wasAdjusted = false;                    // re-clustered to meet the speaker-count bounds
    std::optional<int64_t> originalClusterCount; // cluster count before that

    static constexpr double activeClusterEpsilon = 0.0000001;

    // Weights above the epsilon; numClusters when there are no weights.
    int64_t activeClusterCount() const;
    // Distinct most-probable clusters over the rows of gamma (first index wins a tie);
    // activeClusterCount when no row has a value.
    int64_t assignedClusterCount() const;
};

} // namespace kelvane
