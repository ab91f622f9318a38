#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Diarizer/Offline/Core/SegmentationChunkStream.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSampleSource.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// The speaker-embedding stage: the FBANK model turns one window of 16 kHz audio into
// features, the embedding model turns features plus one weight per frame into a speaker
// embedding, and the PLDA transform projects it.
//
//   FBank.mlmodelc      "audio" [1, 1, 160000] float32 → "fbank_features" (any shape)
//   Embedding.mlmodelc  "fbank_features" + "weights" [1, 589] float32 → "embedding" [1, 256] float32
//
// Shapes are taken from each model's own description (160000 samples and 589 frames are
// only fallbacks). Construction checks both models' interfaces once and refuses a pair it
// cannot drive.
class OfflineEmbeddingExtractor {
public:
    using MLModel = tolvek::ml::MLModel;
    using MLMultiArrayConstraint = tolvek::ml::MLMultiArrayConstraint;

    // Throws OfflineDiarizationError::processingFailed (logged at error level) when a
    // model lacks a required input or output.
    OfflineEmbeddingExtractor(std::shared_ptr<const MLModel> fbankModel, std::shared_ptr<const MLModel> embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config);

    // One TimedEmbedding per (window, local speaker) with enough speech, in arrival order.
    // Reads the stream until it ends; its error ends the call.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  SegmentationChunkStream& segmentationStream) const;
    // Replays a complete segmentation as a stream.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource, const SegmentationOutput& segmentation) const;
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation) const;

    // One 256-value embedding (no PLDA) of up to one window starting at startSeconds.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

    tolvek::ml::MLMultiArray prepareFbankInput(const float* chunkPointer, int64_t length) const;
    tolvek::ml::MLMultiArray prepareWeightsInput(const std::vector<float>& weights) const;
    std::vector<tolvek::ml::MLMultiArray> runFbankBatch(const std::vector<tolvek::ml::MLMultiArray>& audioArrays) const;
    tolvek::ml::MLMultiArray runFbankModel(const tolvek::ml::MLMultiArray& audioArray) const;
    // Exactly 256 values, whatever floating element type or strides the output has.
    std::vector<float> runEmbeddingModel(const tolvek::ml::MLMultiArray& fbankFeatures,
                                         const tolvek::ml::MLMultiArray& weightsArray) const;

    static int64_t resolveElementCount(const std::optional<MLMultiArrayConstraint>& constraint, int64_t fallback);
    static int64_t dimensionHint(const MLMultiArrayConstraint& constraint);
    static std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& fallback);
    static std::vector<int64_t> sanitizedShape(const MLMultiArrayConstraint& constraint, const std::vector<int64_t>& fallback);
    // "[Profiling] " + message on standard error in one write.
    static void emitProfileLog(const std::string& message);

    // What the mask rules make of one local speaker's weights in one window: the chosen
    // mask and its frames, or nothing when the speaker is dropped.
    struct ChosenMask {
        std::vector<float> mask;
        float sum = 0.0f;
        bool fallback = false; // the full mask, because the overlap-free one was too short
        int64_t startFrame = 0;
        int64_t endFrame = 0;
    };
    // `speakerWeights` rows are frames; `speaker` picks the column.
    static std::optional<ChosenMask> chooseMask(const std::vector<std::vector<float>>& speakerWeights, size_t speaker,
                                                double frameDuration, const OfflineDiarizerConfig& config);

    std::shared_ptr<const MLModel> fbankModel;
    std::shared_ptr<const MLModel> embeddingModel;
    PLDATransform pldaTransform;
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::string fbankInputName = "audio";
    std::string fbankOutputName = "fbank_features";
    std::string fbankFeatureName = "fbank_features";
    std::string weightInputName = "weights";
    std::vector<int64_t> fbankInputShape;
    std::vector<int64_t> weightInputShape;
    int64_t audioSampleCount = 1;
    int64_t weightFrameCount = 1;
    int64_t modelBatchLimit = 32;
    std::string embeddingOutputName = "embedding";

private:
    friend class EmbeddingExtractionRun;
    int64_t windowSamples() const;
};

} // namespace kelvane
