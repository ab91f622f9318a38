/*
 * Works out, once per device switch, how much silence belongs before the new device's first
 * buffer.
 */
#include "engine/Capture/MicGapTracker.h"

#include <algorithm>
#include <cmath>

namespace tolvek::engine {

std::optional<MicGapTracker::Gap> MicGapTracker::replacementGap(std::uint64_t hostTime, double secondsPerTick) {
    if (!awaitingReplacement) return std::nullopt;
    awaitingReplacement = false;
    if (!lastBufferEndHostTime) return std::nullopt;
    const std::uint64_t end = *lastBufferEndHostTime;
    // Handled apart because the unsigned subtraction below would wrap.
    if (hostTime <= end) return Gap{0, end};
    // A start 0.25 s after the end gives 12000 frames.
    const double frames = secondsPerTick * static_cast<double>(hostTime - end) * 48000.0;
    return Gap{std::max<std::int64_t>(0, std::llround(frames)), end};
}

} // namespace tolvek::engine
