#pragma once

#include "engine/Playback/PlaybackComposition.h"
#include "engine/Playback/PlaybackTypes.h"

#include <array>
#include <optional>
#include <vector>

namespace tolvek::engine {

// A track's gain over composition time: straight lines between points. Two points may
// share a time (a step); the later one holds from that time on.
struct PlaybackEnvelope {
    struct Point {
        double s = 0;   // seconds on the composition timeline
        float gain = 0; // 0 ... 1
    };
    std::vector<Point> points; // ascending s

    float gain(double t) const;
};

// What each track should sound like from now on, as the player applies it.
struct PlaybackMix {
    std::array<PlaybackEnvelope, 2> envelopes; // by index(track)

    const PlaybackEnvelope& envelope(PlaybackTrack track) const { return envelopes[index(track)]; }

    // The envelopes for the session's current settings. `from` is the audible position,
    // `end` where audible playback stops; `fadeIn` brings the tracks up from silence,
    // `stopping` takes them down to silence from what `previous` makes audible now,
    // `previewEnd` cuts the sound 30 ms of real time before `end`. Fades last 5 ms of real
    // time at every rate.
    static PlaybackMix build(const PlaybackComposition& composition, double from, double rate, const PlaybackMuted& muted,
                             const std::optional<std::vector<PlaybackWindow>>& windows, double end, const PlaybackMix* previous,
                             bool fadeIn, bool stopping, bool previewEnd);

    // Sorted by start, overlapping or touching windows joined.
    static std::vector<PlaybackWindow> merged(std::vector<PlaybackWindow> windows);

    // The microphone gate over merged windows: 1 without a gate, 0 outside every window,
    // and inside one a rise over at most 30 ms from its start and a fall to its end.
    static float gateGain(double t, const std::optional<std::vector<PlaybackWindow>>& windows);
};

} // namespace tolvek::engine
