#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

// One step of raw frame predictions: a finalized block of frames starting at session frame
// `startFrame`, followed by a tentative block. Both are frame-major (the value of slot s
// at frame f is element f × numSpeakers + s).
struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    int64_t finalizedFrameCount = 0;
    int64_t startFrame = 0;
    std::vector<float> tentativePredictions;
    int64_t tentativeFrameCount = 0;

    DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions, int64_t finalizedFrameCount,
                        std::vector<float> tentativePredictions, int64_t tentativeFrameCount);

    int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

    // The finalized value of `speaker` at `frame` (counted from startFrame); 0 for a frame
    // or speaker outside the block, negative ones included, and for a position the stored
    // values do not reach.
    float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
    // The same on the tentative block, `frame` counted from tentativeStartFrame().
    float tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
};

} // namespace kelvane
