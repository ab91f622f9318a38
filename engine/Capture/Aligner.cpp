/*
 * Turns the gap between two host-clock start times into a frame count, charged to the earlier
 * track.
 */
#include "engine/Capture/Aligner.h"

#include "engine/Capture/HostClock.h"

#include <cmath>

namespace tolvek::engine::Aligner {

Drops framesToDrop(std::uint64_t a, std::uint64_t b, double sampleRate) {
    const double secondsPerTick = HostClock::secondsPerTick();
    if (!(sampleRate > 0) || !(secondsPerTick > 0) || a == b) return {};
    // Subtracts the smaller from the larger, as unsigned ticks would wrap.
    const double ticks = static_cast<double>(a < b ? b - a : a - b);
    const double n = std::round(sampleRate * (secondsPerTick * ticks));
    // A lead of 0.01 s at 48000 Hz gives 480; the negated test also stops NaN.
    if (!(n >= 1)) return {};
    const auto frames = static_cast<std::int64_t>(n);
    return a < b ? Drops{frames, 0} : Drops{0, frames};
}

} // namespace tolvek::engine::Aligner
