/*
 * Splits a span of silence into pieces that share one zeroed buffer and hands them to the sink in
 * order, moving the host time on by each piece's length.
 */
#include "engine/Capture/SilenceFill.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

namespace tolvek::engine::SilenceFill {

void deliver(std::int64_t frames, std::uint64_t hostTime, double secondsPerTick, const Sink& sink) {
    if (frames <= 0) return;
    std::optional<media::PcmBuffer> silence;
    try {
        silence.emplace(48000.0, 1, static_cast<std::size_t>(std::min(frames, maximumPieceFrames)));
    } catch (const std::bad_alloc&) {
        return;
    }
    // The buffer is handed out read-only, so its zeros serve every piece.
    for (std::int64_t remaining = frames; remaining > 0;) {
        const std::int64_t piece = std::min(remaining, maximumPieceFrames);
        silence->setFrameLength(static_cast<std::size_t>(piece));
        sink(*silence, hostTime);
        // At 1e-9 seconds per tick a full piece of 48000 frames moves the stamp by 1,000,000,000
        // ticks.
        hostTime += static_cast<std::uint64_t>(std::llround(static_cast<double>(piece) / 48000.0 / secondsPerTick));
        remaining -= piece;
    }
}

} // namespace tolvek::engine::SilenceFill
