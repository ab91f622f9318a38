#pragma once

#include "engine/Playback/PlaybackTypes.h"

#include <array>
#include <cstdint>
#include <string>

namespace tolvek::engine {

// One recorded track file as the player will read it.
struct PlaybackTrackSource {
    std::string path;
    unsigned sampleRate = 0; // frames per second of the file
    unsigned channels = 0;
    std::uint64_t frames = 0; // counted by decoding when the header does not say
};

// A meeting's two tracks laid side by side on one 48 kHz timeline, cut to the shorter one.
struct PlaybackComposition {
    std::array<PlaybackTrackSource, 2> tracks; // by index(track): mic, system
    std::int64_t durationFrames = 0;           // timeline frames
    double duration = 0;                       // seconds: durationFrames / 48000

    const PlaybackTrackSource& source(PlaybackTrack track) const { return tracks[index(track)]; }

    // Checks and measures both files, mic first. Throws PlaybackFailure (no id, fatal) with
    // kind "missing", "permission" or "decode", whose message names the file and the cause
    // after its fixed text. A file's length is what decodes of it, never more than its
    // header declares. May decode whole files, so it belongs on a background queue.
    static PlaybackComposition load(const std::string& micPath, const std::string& systemPath);
};

} // namespace tolvek::engine
