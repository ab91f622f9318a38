#pragma once

#include "engine/Playback/PlaybackComposition.h"
#include "engine/Playback/PlaybackMix.h"
#include "engine/Playback/PlaybackRequest.h"
#include "engine/Playback/Player.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Timer.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tolvek::engine {

// The failure of a preparation that the session's close cut short.
class PlaybackCancelled : public std::runtime_error {
public:
    PlaybackCancelled() : std::runtime_error("Playback preparation was cancelled") {}
};

// Turns the player bar's requests into player actions and answers each accepted request
// exactly once: with its acknowledgement, or with an error naming it. Confined to the
// main queue; callbacks from the player reach it only while it lives.
//
// Commands carry increasing ids and must be answered within 10 s. A newer command that
// moves the position or the transport supersedes an older one still in flight; the
// generation counters make late completions of superseded work harmless. Sound never
// starts or stops abruptly: pausing and seeking fade out over 5 ms of real time first.
class PlaybackSession : public std::enable_shared_from_this<PlaybackSession> {
    struct Passkey {};

public:
    using Emit = std::function<void(const PlaybackEvent&)>;
    using SeekHook = std::function<void(std::int64_t frame, std::function<void(bool finished)> completion)>;

    // Installs the composition as the player's item.
    static std::shared_ptr<PlaybackSession> create(PlaybackComposition composition, std::shared_ptr<Player> player,
                                                   dispatch::Executor& main, Emit emit, std::function<void()> didClose);
    PlaybackSession(Passkey, PlaybackComposition composition, std::shared_ptr<Player> player, dispatch::Executor& main, Emit emit,
                    std::function<void()> didClose);
    ~PlaybackSession();
    PlaybackSession(const PlaybackSession&) = delete;
    PlaybackSession& operator=(const PlaybackSession&) = delete;

    // Waits (polling every 10 ms, at most 10 s) until the item can play, starts observing
    // the player and emits `playback_ready`. `done` runs on the main queue once: with no
    // error on success, else with a PlaybackFailure (fatal) or PlaybackCancelled.
    void prepare(std::function<void(std::exception_ptr)> done);

    // Parses and accepts one line; every failure is emitted. Ignored once closed.
    void receive(const std::string& line);
    // Acts on a parsed request. Throws PlaybackFailure when its id does not increase.
    void accept(const PlaybackRequest& request);
    // Answers what is outstanding, emits `playback_closed`, calls didClose. Once only.
    void close();
    bool closed() const { return closed_; }

    // Replaces the player's exact seek when set.
    SeekHook performSeek;

private:
    void poll(double deadline, std::shared_ptr<std::function<void(std::exception_ptr)>> done);
    void observe();
    protocol::PlaybackState snapshot();
    void publish();
    void fail(std::optional<std::int64_t> id, const std::string& kind, const std::string& message, bool fatal);
    void startDeadline(std::int64_t id);
    bool removeDeadline(std::int64_t id);
    void ack(std::int64_t id);
    void invalidateTransport();
    void seek(std::int64_t id, double target, bool play, std::optional<PlaybackWindow> preview);
    void seekCompleted(std::int64_t id, std::uint64_t generation, bool finished);
    void rebuild(bool fadeIn, bool stopping);
    void settingsChanged();
    void afterRamp(std::function<void(PlaybackSession&)> step);
    void settleAfterRamp(std::int64_t id);
    void reachedEnd();
    double clampedPosition() const;
    double playableEnd() const;

    PlaybackComposition composition_;
    std::shared_ptr<Player> player_;
    dispatch::Executor& main_;
    Emit emit_;
    std::function<void()> didClose_;

    double requestedRate_ = 1.0;
    PlaybackMuted muted_;
    std::optional<std::vector<PlaybackWindow>> windows_;
    std::optional<PlaybackWindow> preview_;
    bool closed_ = false;
    bool desiredPlay_ = false;
    bool ended_ = false;
    std::int64_t seq_ = 0;
    std::int64_t lastId_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t transportGeneration_ = 0;
    std::optional<std::int64_t> pendingSeek_;
    std::optional<std::int64_t> pendingTransport_;
    std::optional<PlaybackMix> mix_;
    std::unique_ptr<dispatch::Timer> timer_;
    std::map<std::int64_t, std::unique_ptr<dispatch::Timer>> deadlines_;
};

} // namespace tolvek::engine
