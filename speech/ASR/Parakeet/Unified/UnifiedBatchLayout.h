#pragma once

#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

#include <cstdint>
#include <vector>

namespace kelvane {

// Where the offline recognizer's 15 s windows lie: whole encoder frames each, overlapping by
// up to 2 s (at most half a window), so the merge can splice tokens at every seam.
struct UnifiedBatchLayout {
    UnifiedConfig config;

    // 239360 samples (187 frames) with the presets.
    std::int64_t windowLength() const;
    // 32000 samples (25 frames) with the presets.
    std::int64_t overlapSamples() const;
    // 207360 samples (162 frames) with the presets.
    std::int64_t stride() const { return windowLength() - overlapSamples(); }

    // Start of every window over `totalSamples`; each window covers
    // [start, min(totalSamples, start + windowLength())). A window that would hold nothing
    // beyond the previous window's overlap is left out.
    std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

} // namespace kelvane
