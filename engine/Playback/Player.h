#pragma once

#include "engine/Playback/PlaybackComposition.h"
#include "engine/Playback/PlaybackMix.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvek::engine {

// Whether the current item can be played yet.
enum class PlayerItemStatus { unknown, readyToPlay, failed };

// What made an item fail: its media (a track that cannot be read) or the way out (no sound
// server, no output device to play through).
enum class PlayerFailure { media, output };

// What the player's transport is doing: stopped, asked to play but not producing sound
// yet, or producing sound.
enum class TimeControlStatus { paused, waitingToPlayAtSpecifiedRate, playing };

// What a player tells its owner. Every callback runs on the owner's (main) queue, after
// the change it reports.
struct PlayerObserver {
    std::function<void()> timeControlStatusChanged;
    std::function<void()> itemStatusChanged;
    std::function<void()> didPlayToEnd;      // stopped at the forward end, which is now audible
    std::function<void()> failedToPlayToEnd; // the media could not be played on
};

// Plays one composition's two tracks, mixed under a PlaybackMix, at a rate, through an
// output device. Every call is made on the owner's queue. Times are timeline frames
// (48 kHz).
class Player {
public:
    virtual ~Player() = default;

    // Makes the composition the current item (preparing it in the background), or drops
    // the item when null.
    virtual void replaceCurrentItem(const PlaybackComposition* composition) = 0;
    virtual PlayerItemStatus itemStatus() const = 0;
    // Why the item failed, when it says.
    virtual std::optional<std::string> itemError() const = 0;
    // What the failure lay in; an item fails on its media unless the player says otherwise.
    virtual PlayerFailure itemFailure() const { return PlayerFailure::media; }

    virtual TimeControlStatus timeControlStatus() const = 0;
    // The rate asked for by the last play; 0 after a pause or at the end.
    virtual double rate() const = 0;
    // The position being heard now, in seconds; not a number without an item.
    virtual double currentTime() const = 0;

    virtual void playImmediately(double rate) = 0;
    virtual void pause() = 0;
    // An exact seek; the completion runs on the owner's queue with false when a later seek
    // or cancelPendingSeeks() interrupted it, or the track could not be positioned.
    virtual void seek(std::int64_t frame, std::function<void(bool finished)> completion) = 0;
    virtual void cancelPendingSeeks() = 0;
    // Where playing stops by itself (and did-play-to-end is told).
    virtual void setForwardPlaybackEndTime(std::int64_t frame) = 0;
    virtual void setAudioMix(const PlaybackMix& mix) = 0;

    // Replaces the observer; an empty one ends the observation.
    virtual void setObserver(PlayerObserver observer) = 0;
};

} // namespace tolvek::engine
