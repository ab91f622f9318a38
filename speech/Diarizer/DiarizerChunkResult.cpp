/*
 * Looks up single probabilities in one chunk's finalized and tentative blocks. Both lookups go
 * through the same bounds-checked reader and differ only in the block and frame count they hand
 * it.
 */
#include "speech/Diarizer/DiarizerChunkResult.h"

#include <cstddef>

namespace kelvane {

namespace {

float valueAt(const std::vector<float>& values, int64_t frameCount, int64_t speaker, int64_t frame, int64_t numSpeakers) {
    // These checks come before the multiplication, so from here on the position can be too large
    // but not negative.
    if (frame < 0 || frame >= frameCount || speaker < 0 || speaker >= numSpeakers) return 0.0f;
    // A chunk whose counts promise more than its values hold reads nothing past them.
    int64_t position = 0;
    // With 4 speakers, speaker 2 at frame 3 is element 3 × 4 + 2 = 14, read only when at least 15
    // values are stored.
    if (__builtin_mul_overflow(frame, numSpeakers, &position) || __builtin_add_overflow(position, speaker, &position) ||
        position >= static_cast<int64_t>(values.size())) {
        return 0.0f;
    }
    return values[static_cast<size_t>(position)];
}

} // namespace

DiarizerChunkResult::DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions, int64_t finalizedFrameCount,
                                         std::vector<float> tentativePredictions, int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)), finalizedFrameCount(finalizedFrameCount), startFrame(startFrame),
      tentativePredictions(std::move(tentativePredictions)), tentativeFrameCount(tentativeFrameCount) {}

float DiarizerChunkResult::probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return valueAt(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

} // namespace kelvane
