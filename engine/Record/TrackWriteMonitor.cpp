/*
 * Adds up the audio offered to a released but still empty track and turns the total into a single
 * warning.
 */
#include "engine/Record/TrackWriteMonitor.h"

#include <algorithm>

namespace tolvek::engine {

std::optional<protocol::ErrorEvent> TrackWriteMonitor::warning(const TrackWriter& writer, std::int64_t bufferFrames) {
    if (!writer.released() || writer.frames() != 0) return std::nullopt;
    // Negative lengths count as zero. With buffers of 4800 frames, the fiftieth reaches 240000 and
    // triggers the warning.
    postReleaseFrames += std::max<std::int64_t>(bufferFrames, 0);
    if (warned || postReleaseFrames < warningFrames) return std::nullopt;
    warned = true;
    protocol::ErrorEvent event;
    event.message = name + " track received 5 seconds of audio after release but wrote 0 frames (dropped " +
                    std::to_string(writer.dropped()) + ")";
    event.fatal = false;
    return event;
}

} // namespace tolvek::engine
