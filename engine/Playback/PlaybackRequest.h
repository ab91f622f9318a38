#pragma once

#include "engine/Playback/PlaybackTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// One request line of the player bar, decoded.
struct PlaybackRequest {
    std::int64_t id = 0;
    std::string op;
    std::optional<double> s;                            // seek: target, seconds
    std::optional<bool> play;                           // seek: play afterwards
    std::optional<double> fromS;                        // preview: start, seconds
    std::optional<double> untilS;                       // preview: end, seconds
    std::optional<double> r;                            // rate
    std::optional<PlaybackTrack> track;                 // mute
    std::optional<bool> on;                             // mute: true mutes
    std::optional<std::vector<PlaybackWindow>> windows; // gate: none switches the gate off

    // Decodes one line (without its line end). Throws PlaybackFailure (kind "protocol", not
    // fatal) naming what is wrong; no side effects.
    static PlaybackRequest parse(const std::string& line);
};

} // namespace tolvek::engine
