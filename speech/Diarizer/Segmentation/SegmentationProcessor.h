#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kelvane {

// [batch][frame][speaker] activity of 0.0 or 1.0; the speaker axis is always 3.
using BinarizedSegments = std::vector<std::vector<std::vector<float>>>;

// Runs the online segmentation model on one chunk and decodes its 7-class powerset scores
// into three local speakers.
//   "audio":    [1, 1, chunkSize] float32
//   "segments": [batch, frames, 7] float32 (only batch 0 is read)
class SegmentationProcessor {
public:
    static constexpr int64_t powersetClasses = 7;
    static constexpr int64_t localSpeakers = 3;

    SegmentationProcessor();

    // The chunk is zero-padded or cut to chunkSize. Throws DiarizerError (memory,
    // a missing or malformed "segments" output); the model's own errors pass unchanged.
    std::pair<BinarizedSegments, std::shared_ptr<tolvek::ml::MLFeatureProvider>> getSegments(
        std::span<const float> audioChunk, const tolvek::ml::MLModel& segmentationModel, int64_t chunkSize) const;

    // Batch 0 of a "segments" output as frame rows of class scores, then decoded. The
    // output's rank, class axis and frame count (against `declaredShape` when it fixes
    // one) are checked first: DiarizerError::processingFailed naming "segments".
    BinarizedSegments processSegmentsOptimized(const tolvek::ml::MLMultiArray& segments,
                                               const std::vector<int64_t>& declaredShape = {}) const;

    // Decodings of [B][F][7] scores; the first maximum wins. Both throw
    // DiarizerError::processingFailed for a frame without 7 scores or a batch element
    // shorter than batch 0.
    BinarizedSegments powersetConversionOptimized(const std::vector<std::vector<std::vector<float>>>& scores) const;
    static BinarizedSegments powersetConversionFallback(const std::vector<std::vector<std::vector<float>>>& scores);

    // The speakers of each powerset class.
    static const std::array<std::vector<int>, powersetClasses>& powerset();

    const AppLogger& logger() const { return logger_; }
    const ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

private:
    AppLogger logger_;
    // Pools nothing across calls; only its allocation and copy helpers are used.
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

} // namespace kelvane
