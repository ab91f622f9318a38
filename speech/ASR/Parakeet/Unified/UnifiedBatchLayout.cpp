/*
 * Rounds 15 s and 2 s down to whole frames for the window and its overlap, then steps through a
 * recording by their difference.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedBatchLayout.h"

#include <algorithm>

namespace kelvane {

std::int64_t UnifiedBatchLayout::windowLength() const {
    const std::int64_t frame = config.frameSamples;
    return frame * (15 * static_cast<std::int64_t>(config.sampleRate) / frame);
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
    const std::int64_t frame = config.frameSamples;
    return frame * (std::min(windowLength() / 2, 2 * static_cast<std::int64_t>(config.sampleRate)) / frame);
}

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<std::int64_t> starts{0};
    const std::int64_t step = stride();
    // A frame longer than 15 s rounds the window to 0, and a zero step would loop forever.
    if (step <= 0 || step >= totalSamples) return starts;
    // With the presets 239360 samples need one window; 240000 add a start at 207360, as 207360 +
    // 32000 < 240000.
    for (std::int64_t candidate = step; candidate < totalSamples; candidate += step)
        if (candidate + overlapSamples() < totalSamples) starts.push_back(candidate);
    return starts;
}

} // namespace kelvane
