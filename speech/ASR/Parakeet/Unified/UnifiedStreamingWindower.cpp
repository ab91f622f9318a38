/*
 * Cuts a growing stream into overlapping encoder windows, using consumedSamples as the end of the
 * last planned one.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedStreamingWindower.h"

#include <algorithm>

namespace kelvane {

std::optional<WindowPlan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples, bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    const std::int64_t need = config.chunkSamples() + (consumedSamples == 0 ? config.rightSamples() : 0);
    const std::int64_t target = consumedSamples + need;
    std::int64_t end = 0;
    if (totalSamples >= target) {
        end = target;
    } else if (!isFinal) {
        return std::nullopt;
    } else if (consumedSamples < totalSamples) {
        end = totalSamples;
    } else if (totalSamples >= 1 && consumedSamples == totalSamples) {
        // No new audio: this window only releases the look-ahead the previous one held back.
        end = totalSamples;
    } else {
        return std::nullopt;
    }
    // A finishing stream with more than one chunk left gets ordinary windows first, so the caller
    // must keep asking until nothing is returned.
    const bool isLast = isFinal && end >= totalSamples;
    if (isLast) finalFlushEmitted = true;
    const std::int64_t frame = config.frameSamples;
    std::int64_t start = std::max<std::int64_t>(0, end - config.windowSamples());
    // Rounds up, since rounding down could exceed windowSamples: with frames of 10, start 65
    // becomes 70.
    start = (start + frame - 1) / frame * frame;
    consumedSamples = end;
    return WindowPlan{start, end, start / frame, isLast ? 0 : config.rightFrames};
}

} // namespace kelvane
