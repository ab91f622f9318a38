#pragma once

#include "engine/Playback/Player.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioClock.h"
#include "platform/dispatch/Executor.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvek::engine {

class PlaybackRenderer;

// The player on the audio device layer: the default output device runs an I/O procedure
// on the render queue that decodes, mixes and stretches the composition cycle by cycle.
//
// The clock is what is heard: each cycle's output time stamp (when its first frame reaches
// the listener) is kept with the timeline position of that frame, so currentTime() is the
// position sounding now, behind the position being rendered by the output latency. A
// pause keeps the position heard at that moment, so playing on resumes there; the end is
// told only once the last frame before it has been heard.
//
// The device runs while there is sound to play: it starts with the first play and stops
// once the silence after a pause has pushed the last sound out.
//
// The sound follows the system's default output: when the device in use goes away or
// another becomes the default, playing moves there and goes on from the position heard;
// with no output device left the item fails.
class DevicePlayer final : public Player, public std::enable_shared_from_this<DevicePlayer> {
    struct Passkey {};

public:
    // `main` is the owner's queue (every call and callback); `render` runs the device's
    // cycles and the decoding; `clock` is the host clock the backend stamps cycles with.
    static std::shared_ptr<DevicePlayer> create(dispatch::Executor& main, dispatch::Executor& render,
                                                std::shared_ptr<audio::AudioClock> clock);
    DevicePlayer(Passkey, dispatch::Executor& main, dispatch::Executor& render, std::shared_ptr<audio::AudioClock> clock);
    ~DevicePlayer() override;

    void replaceCurrentItem(const PlaybackComposition* composition) override;
    PlayerItemStatus itemStatus() const override { return itemStatus_; }
    std::optional<std::string> itemError() const override { return itemError_; }
    PlayerFailure itemFailure() const override { return itemFailure_; }
    TimeControlStatus timeControlStatus() const override { return status_; }
    double rate() const override { return rate_; }
    double currentTime() const override;
    void playImmediately(double rate) override;
    void pause() override;
    void seek(std::int64_t frame, std::function<void(bool finished)> completion) override;
    void cancelPendingSeeks() override;
    void setForwardPlaybackEndTime(std::int64_t frame) override;
    void setAudioMix(const PlaybackMix& mix) override;
    void setObserver(PlayerObserver observer) override { observer_ = std::move(observer); }

private:
    // One output cycle as heard: its first frame is audible at `hostTicks`, at timeline
    // position `position`, and each of its `frames` frames advances `step` timeline frames.
    struct HeardCycle {
        std::uint64_t hostTicks = 0;
        double position = 0;
        double step = 1;
        std::size_t frames = 0;
    };
    struct DeviceOutput;

    // Main queue.
    void post(std::function<void(DevicePlayer&)> step);
    void onRender(std::function<void(DevicePlayer&)> step);
    void setStatus(TimeControlStatus status);
    void beginRun();
    void endRun();
    double heardFrame() const;
    void itemFailed(const std::string& description, PlayerFailure failure);
    void reopenOutput();
    void runFailed(std::uint64_t run);

    // Render queue.
    void prepareOutput(const PlaybackComposition& composition);
    void startRendering(std::uint64_t run, std::int64_t frame, double rate, std::int64_t endFrame);
    void stopRendering(std::uint64_t run);
    void cycle(const audio::AudioTimeStamp& now, audio::AudioBufferList& output, const audio::AudioTimeStamp& outputTime);
    void releaseOutput();
    void checkOutput();

    dispatch::Executor& main_;
    dispatch::Executor& render_;
    std::shared_ptr<audio::AudioClock> clock_;

    // Main queue only.
    PlayerObserver observer_;
    std::optional<PlaybackComposition> item_;
    PlayerItemStatus itemStatus_ = PlayerItemStatus::unknown;
    std::optional<std::string> itemError_;
    PlayerFailure itemFailure_ = PlayerFailure::media;
    TimeControlStatus status_ = TimeControlStatus::paused;
    double rate_ = 0;
    double runRate_ = 0;
    std::int64_t endFrame_ = 0;
    double pausedFrame_ = 0;
    bool running_ = false;
    std::uint64_t runs_ = 0;
    std::optional<PlaybackMix> mix_;
    struct PendingSeek {
        std::uint64_t id;
        std::function<void(bool)> completion;
    };
    std::optional<PendingSeek> pendingSeek_;
    std::uint64_t seeks_ = 0;

    // Shared between the queues, under mutex_: the run being played and how it was heard.
    mutable std::mutex mutex_;
    std::uint64_t currentRun_ = 0; // 0: none
    double runStartFrame_ = 0;
    std::int64_t heardEndFrame_ = 0;
    double deviceRate_ = 48000;
    std::deque<HeardCycle> heard_;

    // Render queue only.
    std::unique_ptr<DeviceOutput> output_;
    std::unique_ptr<PlaybackRenderer> renderer_;
    std::optional<PlaybackMix> renderMix_; // the latest mix, for a renderer made after it
    std::uint64_t renderRun_ = 0;
    bool announcedRun_ = false;
    std::optional<std::uint64_t> endAudibleTicks_;
    bool endTold_ = false;
    std::uint64_t soundUntilTicks_ = 0; // when the last rendered frame will have been heard
};

} // namespace tolvek::engine
