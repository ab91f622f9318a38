#pragma once

#include "engine/Capture/TrackWriter.h"
#include "engine/Protocol/ErrorEvent.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvek::engine {

// Watches one released track that keeps receiving audio but has written nothing, and
// warns once when 5 seconds of such audio have arrived.
struct TrackWriteMonitor {
    static constexpr std::int64_t warningFrames = 240000; // 5 s at 48 kHz

    std::string name; // "system" or "mic"
    std::int64_t postReleaseFrames = 0;
    bool warned = false;

    std::optional<protocol::ErrorEvent> warning(const TrackWriter& writer, std::int64_t bufferFrames);
};

} // namespace tolvek::engine
