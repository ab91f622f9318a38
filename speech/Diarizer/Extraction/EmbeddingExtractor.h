#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelvane {

// One WeSpeaker embedding per active local speaker of a chunk.
//   "waveform":  [3, 160000] float32 (row 0 the chunk, repeated to fill 10 s)
//   "mask":      [3, F] float32 (row 0 the speaker's frames, repeated like the audio)
//   "embedding": float32, 256 values per row; row 0 is read
class EmbeddingExtractor {
public:
    static constexpr int64_t windowSamples = 160000;
    static constexpr int64_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<const tolvek::ml::MLModel> embeddingModel);

    // One embedding per mask, in mask order; 256 zeros for a mask whose activity is below
    // the threshold or a model without an "embedding" output. Every mask must be as long
    // as the first. Throws DiarizerError (memory, an "embedding" shorter than 256 values);
    // the model's own errors pass unchanged.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio, const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

    // The chunk into row 0 (rows 1 and 2 take what lies beyond 10 s), repeated to 10 s.
    void fillWaveformBuffer(std::span<const float> audio, const tolvek::ml::MLMultiArray& waveform) const;
    // Values speakerIndex × 256 … +255 of the output. Throws DiarizerError::processingFailed
    // naming "embedding" when it holds fewer.
    std::vector<float> extractEmbeddingOptimized(const tolvek::ml::MLMultiArray& output, int64_t speakerIndex) const;

    const AppLogger& logger() const { return logger_; }
    const ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

private:
    std::shared_ptr<const tolvek::ml::MLModel> wespeakerModel_;
    AppLogger logger_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

} // namespace kelvane
