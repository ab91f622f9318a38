#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSampleSource.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace kelvane {

enum class SegmentationChunkContinuation { proceed, stop };

// The first stage: slides a window over the recording, runs the segmentation model on
// batches of up to 32 windows and decodes every frame's powerset class into the activity
// of three local speakers.
//
//   Segmentation.mlmodelc  "audio" [n, 1, 160000] float32
//                          → "segments" [n, frames, classes] (or "log_probs", or the first
//                            multi-array output); [frames, classes] is one window.
class OfflineSegmentationProcessor {
public:
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    // Local speakers of each powerset class: none, 0, 1, 2, {0,1}, {0,2}, {1,2}, {0,1,2}.
    static const std::array<std::vector<int>, 8>& powerset();

    // Calls the handler once per window, in order, right after decoding it, until it
    // answers `stop`; the segmentation itself runs to the end. Honours the task's
    // cancellation before each batch and prediction.
    SegmentationOutput process(const AudioSampleSource& audioSource, const tolvek::ml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = nullptr);

    // The windows of one model output for a batch of `windowStarts.size()` windows.
    // Throws OfflineDiarizationError::processingFailed for an output without a multi-array,
    // of another rank, or whose window count differs from the batch.
    struct DecodedBatch {
        int64_t frames = 0;
        double frameDuration = 0.0;
        std::vector<SegmentationChunk> chunks;
    };
    struct Diagnostics;
    DecodedBatch decode(const tolvek::ml::MLFeatureProvider& output, const std::vector<int64_t>& windowStarts, int64_t firstChunkIndex,
                        const OfflineDiarizerConfig& config, Diagnostics* diagnostics = nullptr) const;

    static void emitProfileLog(const std::string& message);

    AppLogger logger{"OfflineSegmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
};

} // namespace kelvane
