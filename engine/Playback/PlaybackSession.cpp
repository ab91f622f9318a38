/*
 * Carries out commands on one composition: it drives the player and emits states, acknowledgements
 * and errors. An accepted command gets an entry in deadlines_, and taking that entry out goes with
 * answering it, so a late step finds nothing left to answer. Stopping and seeking first send a mix
 * that falls to silence and act on the player after the 5 ms ramp. Work that comes back later
 * compares closed_ and a generation counter with what it captured, one counter for seeks and one
 * for pauses, to learn whether a newer command has replaced it. Closing answers what is still open
 * and emits the closed message last.
 */
#include "engine/Playback/PlaybackSession.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvek::engine {

namespace {

constexpr double commandDeadlineSeconds = 10.0;
constexpr double preparationSeconds = 10.0;
constexpr double preparationPollSeconds = 0.01;
constexpr double publicationSeconds = 0.1;
constexpr double rampSeconds = 0.005; // the fade length of the mix, in real time
constexpr double oneFrame = 1.0 / 48000.0;

} // namespace

// The session has to be owned by a shared_ptr, because its timers and callbacks use
// weak_from_this.
std::shared_ptr<PlaybackSession> PlaybackSession::create(PlaybackComposition composition, std::shared_ptr<Player> player,
                                                         dispatch::Executor& main, Emit emit, std::function<void()> didClose) {
    return std::make_shared<PlaybackSession>(Passkey{}, std::move(composition), std::move(player), main, std::move(emit),
                                             std::move(didClose));
}

PlaybackSession::PlaybackSession(Passkey, PlaybackComposition composition, std::shared_ptr<Player> player, dispatch::Executor& main,
                                 Emit emit, std::function<void()> didClose)
    : composition_(std::move(composition)), player_(std::move(player)), main_(main), emit_(std::move(emit)),
      didClose_(std::move(didClose)) {
    // The player gets the address of the member, not of the parameter, which has been moved from.
    // The item goes in before rebuild, which asks the player for its position.
    player_->replaceCurrentItem(&composition_);
    player_->setForwardPlaybackEndTime(composition_.durationFrames);
    rebuild(false, false);
}

PlaybackSession::~PlaybackSession() {
    // Observer callbacks hold the session weakly; make sure none outlives it in the player.
    player_->setObserver({});
}

// ---------------------------------------------------------------------------------------
// Preparation and observation

void PlaybackSession::prepare(std::function<void(std::exception_ptr)> done) {
    poll(main_.now() + preparationSeconds, std::make_shared<std::function<void(std::exception_ptr)>>(std::move(done)));
}

// Looks at the item's status and, while it is unknown, calls itself again after 10 ms. `done` is
// shared so that the retries pass on one callback; it hears of success, failure, timeout or a
// session closed or gone.
void PlaybackSession::poll(double deadline, std::shared_ptr<std::function<void(std::exception_ptr)>> done) {
    if (closed_) {
        (*done)(std::make_exception_ptr(PlaybackCancelled()));
        return;
    }
    switch (player_->itemStatus()) {
    case PlayerItemStatus::readyToPlay: {
        // The observer and the timer start here, so they publish nothing ahead of the ready
        // message.
        observe();
        protocol::PlaybackReady ready;
        ready.durationS = composition_.duration;
        ready.state = snapshot();
        emit_(ready);
        (*done)(nullptr);
        return;
    }
    case PlayerItemStatus::failed: {
        // A track that cannot be read is a decoding failure; no sound server or output device
        // to play through is the player's own.
        const char* kind = player_->itemFailure() == PlayerFailure::output ? "playback" : "decode";
        (*done)(std::make_exception_ptr(
            PlaybackFailure(playbackError(std::nullopt, kind, player_->itemError().value_or("Player preparation failed"), true))));
        return;
    }
    case PlayerItemStatus::unknown: break;
    }
    // Tested after the status, so an item that became ready by the last poll still counts.
    if (main_.now() > deadline) {
        (*done)(std::make_exception_ptr(PlaybackFailure(playbackError(std::nullopt, "playback", "Playback startup timed out", true))));
        return;
    }
    main_.asyncAfter(preparationPollSeconds, [weak = weak_from_this(), deadline, done] {
        if (auto self = weak.lock()) self->poll(deadline, done);
        else (*done)(std::make_exception_ptr(PlaybackCancelled()));
    });
}

void PlaybackSession::observe() {
    std::weak_ptr<PlaybackSession> weak = weak_from_this();
    // The session owns the player and the player keeps these callbacks, so a strong pointer in
    // them would keep both alive for good. A closed session is treated like one that is gone.
    auto live = [weak]() -> std::shared_ptr<PlaybackSession> {
        auto self = weak.lock();
        return self && !self->closed_ ? self : nullptr;
    };
    PlayerObserver observer;
    observer.timeControlStatusChanged = [live] {
        if (auto self = live()) self->publish();
    };
    observer.itemStatusChanged = [live] {
        auto self = live();
        if (!self || self->player_->itemStatus() != PlayerItemStatus::failed) return;
        // The error goes out before close, which ends with the closed message.
        self->fail(std::nullopt, "playback", "Player failed", true);
        self->close();
    };
    observer.didPlayToEnd = [live] {
        if (auto self = live()) self->reachedEnd();
    };
    observer.failedToPlayToEnd = [live] {
        if (auto self = live()) {
            self->fail(std::nullopt, "playback", "Playback failed to reach its end", true);
            self->close();
        }
    };
    player_->setObserver(std::move(observer));
    timer_ = std::make_unique<dispatch::Timer>(main_);
    timer_->scheduleRepeating(publicationSeconds, publicationSeconds, [live] {
        auto self = live();
        // States go out ten times a second while playback is wanted or a seek is under way. When
        // paused, the timer passes without a message.
        if (self && (self->desiredPlay_ || self->pendingSeek_)) self->publish();
    });
}

// ---------------------------------------------------------------------------------------
// State and answers

double PlaybackSession::clampedPosition() const {
    // A time that is not finite would pass through clamp unusable, so it is reported as 0.
    const double t = player_->currentTime();
    if (!std::isfinite(t)) return 0;
    return std::clamp(t, 0.0, composition_.duration);
}

double PlaybackSession::playableEnd() const { return preview_ ? preview_->end : composition_.duration; }

// Takes a new sequence number at each call, so call it once for a message that is really sent.
protocol::PlaybackState PlaybackSession::snapshot() {
    protocol::PlaybackState state;
    state.seq = ++seq_;
    state.lastId = lastId_;
    state.sourceS = clampedPosition();
    state.durationS = composition_.duration;
    state.requestedRate = requestedRate_;
    const TimeControlStatus status = player_->timeControlStatus();
    // While the player waits for data or output the effective rate is 0, though the requested rate
    // stays as set.
    state.effectiveRate = status == TimeControlStatus::playing ? player_->rate() : 0;
    // Tested first, because the player itself is merely paused after the end.
    if (ended_) state.transport = "ended";
    else if (status == TimeControlStatus::playing) state.transport = "playing";
    else if (status == TimeControlStatus::waitingToPlayAtSpecifiedRate) state.transport = "waiting";
    else state.transport = "paused";
    state.preview = preview_;
    state.muted = muted_;
    return state;
}

void PlaybackSession::publish() {
    protocol::PlaybackPublication publication;
    publication.state = snapshot();
    emit_(publication);
}

void PlaybackSession::fail(std::optional<std::int64_t> id, const std::string& kind, const std::string& message, bool fatal) {
    emit_(playbackError(id, kind, message, fatal));
}

void PlaybackSession::startDeadline(std::int64_t id) {
    auto timer = std::make_unique<dispatch::Timer>(main_);
    timer->scheduleOnce(commandDeadlineSeconds, [weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (!self || self->closed_ || !self->deadlines_.count(id)) return;
        // The entry goes before close runs, since close answers the commands still in the table
        // and would answer this one twice.
        self->deadlines_.erase(id);
        self->fail(id, "playback", "Command timed out", true);
        self->close();
    });
    deadlines_[id] = std::move(timer);
}

// False means the command has been answered already.
bool PlaybackSession::removeDeadline(std::int64_t id) {
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return false;
    it->second->cancel();
    deadlines_.erase(it);
    return true;
}

// Does nothing for a command that has been superseded or has timed out, so delayed steps may call
// it without checking.
void PlaybackSession::ack(std::int64_t id) {
    if (!removeDeadline(id) || closed_) return;
    protocol::PlaybackAck ack;
    ack.id = id;
    ack.state = snapshot();
    emit_(ack);
}

// Raising the counter makes a pause still waiting for its ramp drop its step. The waiting command,
// that pause or a play held back by a seek, is told that it was superseded.
void PlaybackSession::invalidateTransport() {
    ++transportGeneration_;
    if (!pendingTransport_) return;
    const std::int64_t id = *std::exchange(pendingTransport_, std::nullopt);
    removeDeadline(id);
    fail(id, "protocol", "Transport superseded by a newer command", false);
}

// ---------------------------------------------------------------------------------------
// Requests

void PlaybackSession::receive(const std::string& line) {
    // Lines that arrive after closing get no answer.
    if (closed_) return;
    try {
        accept(PlaybackRequest::parse(line));
    } catch (const PlaybackFailure& failure) {
        emit_(failure.error());
    } catch (const std::exception& e) {
        fail(std::nullopt, "protocol", e.what(), false);
    }
}

void PlaybackSession::accept(const PlaybackRequest& request) {
    const std::int64_t id = request.id;
    // Refused before any state changes. A line that fails in parse does not reach this point, so
    // its id does not move lastId_.
    if (id <= lastId_) throw PlaybackFailure(playbackError(id, "protocol", "Command ids must increase", false));
    lastId_ = id;
    startDeadline(id);
    const std::string& op = request.op;

    if (op == "play") {
        // Play leaves a preview: the end goes back to that of the whole composition, and playback
        // continues from where it stands.
        if (preview_) {
            preview_.reset();
            player_->setForwardPlaybackEndTime(composition_.durationFrames);
        }
        desiredPlay_ = true;
        ended_ = false;
        invalidateTransport();
        if (pendingSeek_) {
            // The play waits for the seek, and seekCompleted starts the player and answers it.
            pendingTransport_ = id;
        } else if (clampedPosition() < playableEnd()) {
            // The mix that fades in has to be in place before the player starts.
            rebuild(true, false);
            player_->playImmediately(requestedRate_);
            settleAfterRamp(id);
        } else {
            // At the end of the composition, play starts again from 0, and the command is answered
            // as a seek.
            seek(id, 0, true, std::nullopt);
        }
    } else if (op == "pause") {
        desiredPlay_ = false;
        invalidateTransport();
        pendingTransport_ = id;
        // The sound goes down to silence first, and the player is paused after the ramp. Pausing
        // at once would cut the waveform.
        rebuild(false, true);
        // Read after invalidateTransport has raised the counter. A later play, pause or seek
        // raises it again, and the step below then leaves the player alone.
        const std::uint64_t transport = transportGeneration_;
        afterRamp([id, transport](PlaybackSession& self) {
            if (self.closed_ || self.transportGeneration_ != transport) return;
            self.player_->pause();
            self.pendingTransport_.reset();
            self.ack(id);
        });
    } else if (op == "seek") {
        seek(id, *request.s, *request.play, std::nullopt);
    } else if (op == "preview") {
        // Both ends are brought into the composition. With a duration of 60, 58 to 75 becomes 58
        // to 60; 70 to 50 becomes 60 to 60, which moves the position but does not play.
        const double a = std::clamp(*request.fromS, 0.0, composition_.duration);
        const double b = std::max(a, std::clamp(*request.untilS, 0.0, composition_.duration));
        seek(id, a, a < b, PlaybackWindow{a, b});
    } else if (op == "rate") {
        requestedRate_ = *request.r;
        settingsChanged();
        // Otherwise the new rate waits in requestedRate_ for the next play or the end of the seek.
        if (desiredPlay_ && !pendingSeek_) player_->playImmediately(requestedRate_);
        ack(id);
    } else if (op == "mute") {
        (*request.track == PlaybackTrack::mic ? muted_.mic : muted_.system) = *request.on;
        settingsChanged();
        // Answered after the ramp, when the change has had time to take effect.
        settleAfterRamp(id);
    } else if (op == "gate") {
        // Without windows the gate is off, while an empty list stays a gate.
        windows_.reset();
        if (request.windows) windows_ = PlaybackMix::merged(*request.windows);
        settingsChanged();
        settleAfterRamp(id);
    } else if (op == "quit") {
        player_->pause();
        // Acknowledged before close, which would otherwise report the quit itself as not
        // completed.
        ack(id);
        close();
    }
}

// Replaces any seek under way, fades out, then moves the player. The end, the preview and the wish
// to play are set at once; the result arrives in seekCompleted.
void PlaybackSession::seek(std::int64_t id, double target, bool play, std::optional<PlaybackWindow> preview) {
    const std::uint64_t generation = ++generation_;
    if (pendingSeek_) {
        const std::int64_t older = *pendingSeek_;
        // The older seek is answered here and leaves the table, so neither its deadline nor its
        // late completion answers it again.
        removeDeadline(older);
        fail(older, "protocol", "Seek superseded by a newer source command", false);
    }
    invalidateTransport();
    pendingSeek_ = id;
    desiredPlay_ = play;
    ended_ = false;
    preview_ = preview;
    // Comes after preview_ is set, because playableEnd reads it.
    player_->setForwardPlaybackEndTime(timelineFrame(playableEnd()));
    player_->cancelPendingSeeks();
    rebuild(false, true);

    auto step = [id, generation, target](PlaybackSession& self) {
        if (self.closed_ || self.generation_ != generation) return;
        self.player_->pause();
        const std::int64_t frame = timelineFrame(std::clamp(target, 0.0, self.composition_.duration));
        // The result is passed on through main_, so seekCompleted runs there and not inside the
        // player's callback. The weak pointer lets the session go while a seek is under way.
        auto completion = [weak = self.weak_from_this(), &main = self.main_, id, generation](bool finished) {
            main.async([weak, id, generation, finished] {
                if (auto session = weak.lock()) session->seekCompleted(id, generation, finished);
            });
        };
        // When performSeek is set, it takes the place of the player's own seek.
        if (self.performSeek) self.performSeek(frame, std::move(completion));
        else self.player_->seek(frame, std::move(completion));
    };
    // When nothing is playing there is no sound to fade, and the seek starts without the 5 ms
    // wait.
    if (player_->timeControlStatus() == TimeControlStatus::playing) afterRamp(std::move(step));
    else step(*this);
}

// Ends the seek that is still current; one replaced or closed in the meantime was answered
// elsewhere.
void PlaybackSession::seekCompleted(std::int64_t id, std::uint64_t generation, bool finished) {
    if (closed_ || generation_ != generation || pendingSeek_ != id) return;
    pendingSeek_.reset();
    if (finished) {
        rebuild(desiredPlay_, false);
        // A seek to the very end leaves nothing to play, so the player stays paused even if play
        // was asked for.
        if (desiredPlay_ && playableEnd() > clampedPosition()) player_->playImmediately(requestedRate_);
        else player_->pause();
        ack(id);
        // Answers a play that was waiting for this seek. A pause sent during the seek has cleared
        // desiredPlay_ and is answered by its own step.
        if (pendingTransport_ && desiredPlay_) settleAfterRamp(*std::exchange(pendingTransport_, std::nullopt));
    } else {
        removeDeadline(id);
        fail(id, "protocol", "Seek was cancelled", false);
        desiredPlay_ = false;
        player_->pause();
        // A play waiting for this seek can no longer happen: answer it now rather than let
        // its deadline run out and close the whole player.
        if (pendingTransport_) {
            const std::int64_t waiting = *std::exchange(pendingTransport_, std::nullopt);
            removeDeadline(waiting);
            fail(waiting, "protocol", "Seek was cancelled", false);
        }
    }
    if (!closed_) publish();
}

void PlaybackSession::reachedEnd() {
    // An end notice during a seek belongs to the position being left.
    if (pendingSeek_) return;
    // Notices that come while the position is well short of the end are ignored. With the end at
    // 10 s, anything from about 9.99998 s on counts as reached.
    if (clampedPosition() < playableEnd() - oneFrame) return;
    desiredPlay_ = false;
    // Stays set until the next play or seek, so a pause in between still shows "ended".
    ended_ = true;
    player_->pause();
    if (!closed_) publish();
}

void PlaybackSession::rebuild(bool fadeIn, bool stopping) {
    // The previous mix is passed in so that a fade out starts from what is audible now. It is
    // replaced after build has returned. At construction there is none.
    mix_ = PlaybackMix::build(composition_, clampedPosition(), requestedRate_, muted_, windows_, playableEnd(),
                              mix_ ? &*mix_ : nullptr, fadeIn, stopping, preview_.has_value());
    player_->setAudioMix(*mix_);
}

// While playback is not meant to be heard the new mix stays silent.
void PlaybackSession::settingsChanged() { rebuild(false, pendingSeek_.has_value() || !desiredPlay_); }

// Runs a step once the 5 ms fade has had its time. The step is dropped if the session is gone, but
// a closed or superseded session is for the step itself to check.
void PlaybackSession::afterRamp(std::function<void(PlaybackSession&)> step) {
    main_.asyncAfter(rampSeconds, [weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

void PlaybackSession::settleAfterRamp(std::int64_t id) {
    afterRamp([id](PlaybackSession& self) { self.ack(id); });
}

// ---------------------------------------------------------------------------------------
// Close

void PlaybackSession::close() {
    if (closed_) return;
    player_->pause();
    // Makes a seek step or completion still on its way count as outdated.
    ++generation_;
    invalidateTransport();
    // The table is emptied into a local one first, so the loop does not walk a container that
    // other calls may change.
    auto outstanding = std::move(deadlines_);
    deadlines_.clear();
    for (auto& [id, timer] : outstanding) {
        timer->cancel();
        fail(id, "protocol", "Playback closed before command completed", false);
    }
    // From here on new lines, acknowledgements and observer callbacks are dropped, while the
    // closed message below still goes out.
    closed_ = true;
    if (timer_) timer_->cancel();
    timer_.reset();
    player_->setObserver({});
    player_->cancelPendingSeeks();
    player_->replaceCurrentItem(nullptr);
    mix_.reset();
    emit_(protocol::PlaybackClosed{});
    if (didClose_) didClose_();
}

} // namespace tolvek::engine
