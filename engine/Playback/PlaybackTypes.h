#pragma once

// The vocabulary every part of two-track playback shares: the tracks, the failure value,
// and the 48 kHz timeline on which every playback time is expressed.

#include "engine/Protocol/AuxiliaryEvents.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace tolvek::engine {

using protocol::PlaybackMuted;
using protocol::PlaybackWindow;

// The two recorded tracks, always enumerated mic first.
enum class PlaybackTrack { mic, system };

inline constexpr std::array<PlaybackTrack, 2> playbackTracks{PlaybackTrack::mic, PlaybackTrack::system};

constexpr std::string_view rawValue(PlaybackTrack track) { return track == PlaybackTrack::mic ? "mic" : "system"; }
constexpr std::size_t index(PlaybackTrack track) { return track == PlaybackTrack::mic ? 0 : 1; }

inline bool isMuted(const PlaybackMuted& muted, PlaybackTrack track) { return track == PlaybackTrack::mic ? muted.mic : muted.system; }

// Every time handed to the player or the mix is a whole number of frames at this rate.
inline constexpr double playbackTimescale = 48000.0;

// Seconds to the nearest frame of the timeline (halves away from zero); 0 for a value that
// is not finite.
inline std::int64_t timelineFrame(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    return static_cast<std::int64_t>(std::llround(seconds * playbackTimescale));
}
inline double timelineSeconds(std::int64_t frame) { return static_cast<double>(frame) / playbackTimescale; }

// The failure value of all playback code; it travels as the `playback_error` event.
class PlaybackFailure : public std::runtime_error {
public:
    explicit PlaybackFailure(protocol::PlaybackError error) : std::runtime_error(error.message), error_(std::move(error)) {}

    const protocol::PlaybackError& error() const { return error_; }

private:
    protocol::PlaybackError error_;
};

inline protocol::PlaybackError playbackError(std::optional<std::int64_t> id, std::string kind, std::string message, bool fatal) {
    protocol::PlaybackError e;
    e.id = id;
    e.kind = std::move(kind);
    e.message = std::move(message);
    e.fatal = fatal;
    return e;
}

// One event of the playback conversation, as the session and the command hand it on.
using PlaybackEvent = std::variant<protocol::PlaybackReady, protocol::PlaybackAck, protocol::PlaybackPublication,
                                   protocol::PlaybackError, protocol::PlaybackClosed>;

} // namespace tolvek::engine
