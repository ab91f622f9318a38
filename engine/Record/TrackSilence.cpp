/*
 * Levels two tracks by reading both frame counts once and writing the difference to the shorter
 * one in pieces from a single reused buffer.
 */
#include "engine/Record/TrackSilence.h"

#include <algorithm>
#include <new>
#include <optional>

namespace tolvek::engine::TrackSilence {

void equalizeLengths(TrackWriter& system, TrackWriter& mic, double sampleRate) {
    const std::int64_t systemFrames = system.frames();
    const std::int64_t micFrames = mic.frames();
    if (systemFrames == 0 && micFrames == 0) return;
    TrackWriter& shorter = systemFrames < micFrames ? system : mic;
    std::int64_t remaining = std::max(systemFrames, micFrames) - std::min(systemFrames, micFrames);
    constexpr std::int64_t piece = 48000;
    std::optional<media::PcmBuffer> silence;
    try {
        // The first piece is the largest, so this buffer fits all the others: a gap of 100000
        // frames is written as 48000, 48000 and 4000. Equal tracks make no buffer and skip the
        // loop that dereferences it.
        if (remaining > 0) silence.emplace(sampleRate, 1, static_cast<std::size_t>(std::min(remaining, piece)));
    } catch (const std::bad_alloc&) {
        return;
    }
    while (remaining > 0) {
        const std::int64_t chunk = std::min(remaining, piece);
        silence->setFrameLength(static_cast<std::size_t>(chunk));
        shorter.writeIgnoringPause(*silence);
        remaining -= chunk;
    }
}

} // namespace tolvek::engine::TrackSilence
