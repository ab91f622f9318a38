/*
 * Plays a composition on the default output device, with the work split over two queues. The main
 * queue keeps the transport state: item, rate, status, pending seek and paused position. The
 * render queue keeps the device, the renderer and the I/O cycles. Work goes over with onRender and
 * results return with post; both skip the step once the player is gone. Each run of playback has
 * its own number, by which late steps of an ended run are recognised and ignored. The record of
 * heard cycles crosses between the queues under mutex_.
 */
#include "engine/Playback/DevicePlayer.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/AudioObjects.h"
#include "engine/Playback/PlaybackRenderer.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"
#include "platform/media/MediaError.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tolvek::engine {

using namespace tolvek::audio;

namespace {

constexpr std::size_t heardCycleLimit = 1024; // seconds of history at any cycle size in use

// Turns a length in device frames into host clock ticks: 480 frames at 48000 Hz are 0.01 seconds,
// which is then divided by the length of one tick and rounded to the nearest.
std::uint64_t ticksFor(double frames, double rate) {
    return static_cast<std::uint64_t>(std::llround(frames / rate / AudioClock::secondsPerTick));
}

enum class SampleKind { float32, int16, int32 };

// Throws for a format store() has no case for, so prepareOutput fails the item before a cycle can
// meet it.
SampleKind sampleKind(const AudioStreamBasicDescription& f) {
    if (f.mFormatID != kAudioFormatLinearPCM) throw std::runtime_error("Unsupported audio output format");
    if ((f.mFormatFlags & kAudioFormatFlagIsFloat) && f.mBitsPerChannel == 32) return SampleKind::float32;
    if ((f.mFormatFlags & kAudioFormatFlagIsSignedInteger) && f.mBitsPerChannel == 16) return SampleKind::int16;
    if ((f.mFormatFlags & kAudioFormatFlagIsSignedInteger) && f.mBitsPerChannel == 32) return SampleKind::int32;
    throw std::runtime_error("Unsupported audio output format");
}

// Clamping first keeps the integer conversions in range: 1.5 becomes 1.0 and is stored as 32767 in
// int16, while -1.0 gives -32767.
void store(SampleKind kind, void* data, std::size_t at, float value) {
    value = std::clamp(value, -1.0f, 1.0f);
    switch (kind) {
    case SampleKind::float32: static_cast<float*>(data)[at] = value; break;
    case SampleKind::int16: static_cast<std::int16_t*>(data)[at] = static_cast<std::int16_t>(std::lrint(value * 32767.0f)); break;
    // The factor is a double because a float cannot hold 2147483647; it would round up to
    // 2147483648 and full scale would overflow.
    case SampleKind::int32: static_cast<std::int32_t*>(data)[at] = static_cast<std::int32_t>(std::llrint(value * 2147483647.0)); break;
    }
}

std::size_t bytesOf(SampleKind kind) { return kind == SampleKind::int16 ? 2 : 4; }

} // namespace

// The output device and its running I/O procedure; render queue only.
struct DevicePlayer::DeviceOutput {
    std::shared_ptr<AudioBackend> backend;
    AudioObjectID device = kAudioObjectUnknown;
    AudioDeviceIOProcID proc = 0;
    std::vector<AudioStreamBasicDescription> formats;
    // Parallel to formats: entry s tells how to write the samples of stream s.
    std::vector<SampleKind> kinds;
    double rate = 0;
    // True from a successful startDevice until stopDevice; it outlasts a run, since the device
    // plays on in silence for a while.
    bool running = false;
    std::vector<float> left, right;
    // What tells that the device in use is no longer the one to play on.
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        ListenerToken token;
    };
    std::vector<Listener> listeners;
    bool replaced = false; // a new output has been asked for

    std::uint32_t channels() const {
        std::uint32_t total = 0;
        for (const auto& f : formats) total += f.mChannelsPerFrame;
        return total;
    }

    // Frames in this cycle's buffers.
    std::size_t frames(const AudioBufferList& list) const {
        if (list.mNumberBuffers == 0 || formats.empty()) return 0;
        const AudioBuffer& first = list.mBuffers[0];
        // Only the first buffer is measured: 4096 bytes of two-channel float32 are 4096 / (4 × 2)
        // = 512 frames. A channel count of 0 is taken as 1, which avoids dividing by zero.
        const std::size_t perFrame = bytesOf(kinds[0]) * std::max<std::uint32_t>(first.mNumberChannels, 1);
        return first.mDataByteSize / perFrame;
    }

    // Device channel 0 takes the left side, 1 the right, any further one silence; a
    // single-channel device takes both sides together.
    void write(AudioBufferList& list, std::size_t frameCount) const {
        const std::uint32_t total = channels();
        std::uint32_t buffer = 0;
        // Counts on across buffers and streams, so left and right find their place whether they
        // share a buffer or have one each.
        std::uint32_t channel = 0;
        for (std::size_t s = 0; s < formats.size(); ++s) {
            const auto& f = formats[s];
            // A non-interleaved stream has one buffer per channel, an interleaved one a single
            // buffer for all of its channels.
            const std::uint32_t buffers = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? f.mChannelsPerFrame : 1;
            for (std::uint32_t b = 0; b < buffers && buffer < list.mNumberBuffers; ++b, ++buffer) {
                AudioBuffer& out = list.mBuffers[buffer];
                const std::uint32_t inBuffer = std::max<std::uint32_t>(out.mNumberChannels, 1);
                // The buffer's own size limits the count too, so one shorter than the first is not
                // overrun.
                const std::size_t n = std::min(frameCount, out.mDataByteSize / (bytesOf(kinds[s]) * inBuffer));
                for (std::uint32_t c = 0; c < inBuffer; ++c, ++channel) {
                    for (std::size_t i = 0; i < n; ++i) {
                        float v = 0.0f;
                        // Halving the sum keeps two full-scale sides at 1.0 instead of clipping at
                        // 2.0.
                        if (total == 1) v = 0.5f * (left[i] + right[i]);
                        else if (channel == 0) v = left[i];
                        else if (channel == 1) v = right[i];
                        // The index is the interleaved slot: frame 3, channel 1 of 2 goes to 3 × 2
                        // + 1 = 7.
                        store(kinds[s], out.mData, i * inBuffer + c, v);
                    }
                }
            }
        }
    }
};

std::shared_ptr<DevicePlayer> DevicePlayer::create(dispatch::Executor& main, dispatch::Executor& render,
                                                   std::shared_ptr<AudioClock> clock) {
    // post and onRender use weak_from_this, which needs the object to be owned by a shared_ptr.
    return std::make_shared<DevicePlayer>(Passkey{}, main, render, std::move(clock));
}

DevicePlayer::DevicePlayer(Passkey, dispatch::Executor& main, dispatch::Executor& render, std::shared_ptr<AudioClock> clock)
    : main_(main), render_(render), clock_(std::move(clock)) {}

// The last owner may go on any queue; the backend takes its calls from any thread.
DevicePlayer::~DevicePlayer() { releaseOutput(); }

// The queued step holds a weak reference, so waiting work does not keep the player alive. While
// the step runs, the locked pointer does.
void DevicePlayer::post(std::function<void(DevicePlayer&)> step) {
    main_.async([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

void DevicePlayer::onRender(std::function<void(DevicePlayer&)> step) {
    render_.async([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

// ---------------------------------------------------------------------------------------
// Main queue

void DevicePlayer::replaceCurrentItem(const PlaybackComposition* composition) {
    if (running_) endRun();
    rate_ = 0;
    setStatus(TimeControlStatus::paused);
    cancelPendingSeeks();
    itemStatus_ = PlayerItemStatus::unknown;
    itemError_.reset();
    // Must follow endRun, which stores the position of the old item here.
    pausedFrame_ = 0;
    if (!composition) {
        item_.reset();
        onRender([](DevicePlayer& p) { p.releaseOutput(); });
        return;
    }
    item_ = *composition;
    endFrame_ = composition->durationFrames;
    // The composition is copied into the step, as the caller's pointer may be gone when the render
    // queue gets to it.
    onRender([c = *composition](DevicePlayer& p) { p.prepareOutput(c); });
}

// The run in progress ends at what was heard on the old device and begins again there on
// the new one; the render queue opens the new device before it starts the run.
void DevicePlayer::reopenOutput() {
    if (!item_ || itemStatus_ == PlayerItemStatus::failed) return;
    const bool resume = running_;
    if (running_) endRun();
    onRender([c = *item_](DevicePlayer& p) { p.prepareOutput(c); });
    if (resume) beginRun();
}

void DevicePlayer::setStatus(TimeControlStatus status) {
    if (status_ == status) return;
    status_ = status;
    // The observer is called from a later step, not from inside the method that changed the
    // status. It therefore sees the status as it is by then, and two quick changes bring two
    // calls.
    post([](DevicePlayer& p) {
        if (p.observer_.timeControlStatusChanged) p.observer_.timeControlStatusChanged();
    });
}

// The media could not be read on: the run stops where it was heard.
void DevicePlayer::runFailed(std::uint64_t run) {
    // The numbers differ when another run has begun since the failure was posted; that run must
    // not be stopped for it.
    if (!running_ || runs_ != run) return;
    endRun();
    rate_ = 0;
    setStatus(TimeControlStatus::paused);
    if (observer_.failedToPlayToEnd) observer_.failedToPlayToEnd();
}

void DevicePlayer::itemFailed(const std::string& description, PlayerFailure failure) {
    if (!item_) return;
    itemStatus_ = PlayerItemStatus::failed;
    itemError_ = description;
    itemFailure_ = failure;
    if (running_) endRun();
    rate_ = 0;
    setStatus(TimeControlStatus::paused);
    post([](DevicePlayer& p) {
        if (p.observer_.itemStatusChanged) p.observer_.itemStatusChanged();
    });
}

// Searches from the newest cycle back to the first whose output time has come, then moves on by
// the time elapsed since. A cycle at position 48000 with step 1.5, heard for 5 ms at 48000 Hz,
// gives 48000 + 240 × 1.5 = 48360. Elapsed time counts for at most the frames of that cycle, so
// the position does not run ahead when cycles stop coming. Before the first cycle is heard, the
// result is the start of the run.
double DevicePlayer::heardFrame() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = clock_->nowTicks();
    double position = runStartFrame_;
    for (auto it = heard_.rbegin(); it != heard_.rend(); ++it) {
        if (it->hostTicks > now) continue;
        const double elapsed = static_cast<double>(now - it->hostTicks) * AudioClock::secondsPerTick * deviceRate_;
        position = it->position + std::min(elapsed, static_cast<double>(it->frames)) * it->step;
        break;
    }
    // The end limits only a run that began before it; one begun at or past the end is not pulled
    // back.
    if (runStartFrame_ < heardEndFrame_) position = std::min(position, static_cast<double>(heardEndFrame_));
    return position;
}

double DevicePlayer::currentTime() const {
    if (!item_) return std::numeric_limits<double>::quiet_NaN();
    return (running_ ? heardFrame() : pausedFrame_) / playbackTimescale;
}

void DevicePlayer::beginRun() {
    running_ = true;
    runRate_ = rate_;
    // A new number for each run; in currentRun_ and renderRun_, 0 stands for no run.
    const std::uint64_t run = ++runs_;
    {
        std::lock_guard lock(mutex_);
        currentRun_ = run;
        runStartFrame_ = pausedFrame_;
        heardEndFrame_ = endFrame_;
        heard_.clear();
    }
    // Stays waiting until cycle() has rendered the first sound of this run and posts the change to
    // playing.
    setStatus(TimeControlStatus::waitingToPlayAtSpecifiedRate);
    const auto frame = static_cast<std::int64_t>(std::llround(pausedFrame_));
    onRender([run, frame, rate = rate_, end = endFrame_](DevicePlayer& p) { p.startRendering(run, frame, rate, end); });
}

// Keeps the position heard now: playing on starts from what the listener last heard, not
// from what was rendered ahead of it.
void DevicePlayer::endRun() {
    // Has to come before heard_ is cleared; afterwards only the start of the run would be left to
    // report.
    pausedFrame_ = heardFrame();
    running_ = false;
    const std::uint64_t run = runs_;
    {
        std::lock_guard lock(mutex_);
        // With 0 here, a startRendering still queued for this run returns early, and a cycle in
        // progress adds nothing more to heard_.
        currentRun_ = 0;
        heard_.clear();
    }
    onRender([run](DevicePlayer& p) { p.stopRendering(run); });
}

void DevicePlayer::playImmediately(double rate) {
    // Kept even when playback cannot begin yet: the last step of a seek reads it to decide whether
    // to play on.
    rate_ = rate;
    if (!item_ || itemStatus_ != PlayerItemStatus::readyToPlay) return;
    if (!running_) {
        beginRun();
        return;
    }
    if (rate == runRate_) return;
    // A change of rate stays within the run. Heard cycles carry their own step, so the position
    // remains right for those rendered at the old rate.
    runRate_ = rate;
    onRender([run = runs_, rate](DevicePlayer& p) {
        if (p.renderRun_ == run && p.renderer_) p.renderer_->setRate(rate);
    });
}

void DevicePlayer::pause() {
    // This also reaches a seek under way: with the rate at 0 it does not start a run when it
    // completes.
    rate_ = 0;
    if (running_) endRun();
    setStatus(TimeControlStatus::paused);
}

void DevicePlayer::seek(std::int64_t frame, std::function<void(bool)> completion) {
    // At most one seek is pending; the earlier one is answered with false.
    cancelPendingSeeks();
    if (!item_) {
        post([completion = std::move(completion)](DevicePlayer&) { completion(false); });
        return;
    }
    // The run ends but rate_ stays, which is how the final step knows that playback was in
    // progress.
    if (running_) {
        endRun();
        setStatus(TimeControlStatus::waitingToPlayAtSpecifiedRate);
    }
    frame = std::clamp<std::int64_t>(frame, 0, item_->durationFrames);
    // Replaces the heard position that endRun has just stored, so the next run starts at the
    // target.
    pausedFrame_ = static_cast<double>(frame);
    const std::uint64_t id = ++seeks_;
    pendingSeek_ = PendingSeek{id, std::move(completion)};
    onRender([id, frame](DevicePlayer& p) {
        // Stays false when there is no renderer, and the completion then reports failure.
        bool positioned = false;
        if (p.renderer_) {
            positioned = p.renderer_->position(frame);
        }
        p.post([id, positioned](DevicePlayer& q) {
            // A newer seek or a cancel has already taken over the old completion, so a late answer
            // is dropped here.
            if (!q.pendingSeek_ || q.pendingSeek_->id != id) return;
            auto completion = std::move(q.pendingSeek_->completion);
            // Cleared before the completion is called, so the completion can itself start another
            // seek.
            q.pendingSeek_.reset();
            // A seek made while playing plays on from the new position.
            if (positioned && q.rate_ > 0 && !q.running_ && q.itemStatus_ == PlayerItemStatus::readyToPlay) q.beginRun();
            else if (!q.running_) q.setStatus(TimeControlStatus::paused);
            completion(positioned);
        });
    });
}

void DevicePlayer::cancelPendingSeeks() {
    if (!pendingSeek_) return;
    auto completion = std::move(pendingSeek_->completion);
    pendingSeek_.reset();
    post([completion = std::move(completion)](DevicePlayer&) { completion(false); });
}

void DevicePlayer::setForwardPlaybackEndTime(std::int64_t frame) {
    endFrame_ = frame;
    {
        std::lock_guard lock(mutex_);
        heardEndFrame_ = frame;
    }
    onRender([frame](DevicePlayer& p) {
        if (p.renderer_) p.renderer_->setEnd(frame);
        // The moment worked out for the old end no longer applies; the next cycle that finds the
        // new end reached works it out again.
        p.endAudibleTicks_.reset();
        p.endTold_ = false;
    });
}

void DevicePlayer::setAudioMix(const PlaybackMix& mix) {
    mix_ = mix;
    onRender([mix](DevicePlayer& p) {
        // Remembered apart from the renderer, because prepareOutput builds a new renderer and has
        // to give it the mix again.
        p.renderMix_ = mix;
        if (p.renderer_) p.renderer_->setMix(mix);
    });
}

// ---------------------------------------------------------------------------------------
// Render queue

void DevicePlayer::prepareOutput(const PlaybackComposition& composition) {
    releaseOutput();
    // Everything here is about the way out (the sound server, the output device) except the
    // tracks' decoders that the renderer opens.
    PlayerFailure failure = PlayerFailure::output;
    try {
        auto output = std::make_unique<DeviceOutput>();
        output->backend = audio::backend();
        output->device = AudioObjects::read<std::uint32_t>(kAudioObjectSystemObject,
                                                           AudioObjects::address(kAudioHardwarePropertyDefaultOutputDevice), 0,
                                                           "read default output device");
        if (output->device == kAudioObjectUnknown) throw std::runtime_error("No audio output device");
        output->formats = AudioObjects::streamFormats(output->device, kAudioObjectPropertyScopeOutput);
        if (output->formats.empty()) throw std::runtime_error("The audio output device has no output streams");
        for (const auto& f : output->formats) output->kinds.push_back(sampleKind(f));
        // The rate of the first stream serves for the whole device: the renderer, the tick
        // conversions and the heard position use it.
        output->rate = output->formats.front().mSampleRate;
        failure = PlayerFailure::media;
        renderer_ = std::make_unique<PlaybackRenderer>(composition, output->rate);
        failure = PlayerFailure::output;
        if (renderMix_) renderer_->setMix(*renderMix_);

        // Weak, because the player owns the output these callbacks belong to; a strong reference
        // could let its own device keep it alive.
        std::weak_ptr<DevicePlayer> weak = weak_from_this();
        IOBlock block = [weak](const AudioTimeStamp& now, const AudioBufferList&, const AudioTimeStamp&, AudioBufferList& outputData,
                               const AudioTimeStamp& outputTime) {
            if (auto self = weak.lock()) self->cycle(now, outputData, outputTime);
        };
        if (OSStatus status = output->backend->createIOProc(output->device, render_, std::move(block), output->proc)) {
            throw AudioError("create output I/O procedure", status);
        }
        {
            // heardFrame reads the rate on the main queue, hence the lock.
            std::lock_guard lock(mutex_);
            deviceRate_ = output->rate;
        }
        for (auto [object, selector] : {std::pair{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice},
                                        std::pair{output->device, kAudioDevicePropertyDeviceIsAlive}}) {
            const auto address = AudioObjects::address(selector);
            ListenerToken token = 0;
            PropertyListener changed = [weak] {
                if (auto self = weak.lock()) self->checkOutput();
            };
            // A listener that cannot be added does not fail the item. Only those that were added
            // are recorded, so releaseOutput removes just these.
            if (output->backend->addPropertyListener(object, address, render_, std::move(changed), token) == 0) {
                output->listeners.push_back({object, address, token});
            }
        }
        output_ = std::move(output);
    } catch (const std::exception& e) {
        // Without a renderer, later start and seek steps find that there is nothing to play.
        renderer_.reset();
        post([description = std::string(e.what()), failure](DevicePlayer& p) { p.itemFailed(description, failure); });
        return;
    }
    post([](DevicePlayer& p) {
        // After a reopen the status is usually readyToPlay already, and the observer is not told
        // again.
        if (!p.item_ || p.itemStatus_ != PlayerItemStatus::unknown) return;
        p.itemStatus_ = PlayerItemStatus::readyToPlay;
        if (p.observer_.itemStatusChanged) p.observer_.itemStatusChanged();
    });
}

void DevicePlayer::releaseOutput() {
    if (output_) {
        // Listeners go first, then a running device is stopped, and only then is its procedure
        // destroyed. The renderer that the cycles draw on is dropped last.
        for (const auto& l : output_->listeners) output_->backend->removePropertyListener(l.object, l.address, l.token);
        if (output_->running) output_->backend->stopDevice(output_->device, output_->proc);
        output_->backend->destroyIOProc(output_->device, output_->proc);
        output_.reset();
    }
    renderer_.reset();
    renderRun_ = 0;
}

void DevicePlayer::checkOutput() {
    if (!output_ || output_->replaced) return;
    // The starting values mean no device and not alive, and either of them leads to a reopen
    // below.
    std::uint32_t defaultDevice = kAudioObjectUnknown;
    std::uint32_t alive = 0;
    std::uint32_t size = sizeof defaultDevice;
    output_->backend->getPropertyData(kAudioObjectSystemObject, AudioObjects::address(kAudioHardwarePropertyDefaultOutputDevice), size,
                                      &defaultDevice);
    size = sizeof alive;
    output_->backend->getPropertyData(output_->device, AudioObjects::address(kAudioDevicePropertyDeviceIsAlive), size, &alive);
    if (alive != 0 && defaultDevice == output_->device) return;
    // Lets one output ask for a single reopen, even if both listeners fire; the next DeviceOutput
    // starts with the flag false.
    output_->replaced = true;
    post([](DevicePlayer& p) { p.reopenOutput(); });
}

void DevicePlayer::startRendering(std::uint64_t run, std::int64_t frame, double rate, std::int64_t endFrame) {
    if (!renderer_ || !output_) return;
    {
        std::lock_guard lock(mutex_);
        if (currentRun_ != run) return; // paused before it began
    }
    try {
        renderer_->start(frame, rate, endFrame);
    } catch (const media::MediaError&) {
        renderer_->stop();
        post([run](DevicePlayer& p) { p.runFailed(run); });
        return;
    }
    // From here on cycle() takes its sound from the renderer instead of writing silence.
    renderRun_ = run;
    announcedRun_ = false;
    endAudibleTicks_.reset();
    endTold_ = false;
    // The device may still be running out the silence after the previous run, in which case it is
    // simply used on.
    if (!output_->running) {
        if (OSStatus status = output_->backend->startDevice(output_->device, output_->proc)) {
            renderer_->stop();
            renderRun_ = 0;
            post([description = AudioError("start output device", status).description()](DevicePlayer& p) {
                p.itemFailed(description, PlayerFailure::output);
            });
            return;
        }
        output_->running = true;
    }
}

void DevicePlayer::stopRendering(std::uint64_t run) {
    // The numbers differ when the run never started here or has already failed, so there is
    // nothing to stop.
    if (renderRun_ != run) return;
    renderRun_ = 0;
    if (renderer_) renderer_->stop();
}

void DevicePlayer::cycle(const AudioTimeStamp& now, AudioBufferList& output, const AudioTimeStamp& outputTime) {
    if (!output_ || !renderer_) return;
    DeviceOutput& out = *output_;
    const std::size_t frames = out.frames(output);
    // Cleared for each cycle, which is what makes the output silent when no run is active.
    out.left.assign(frames, 0.0f);
    out.right.assign(frames, 0.0f);

    if (renderRun_ == 0) {
        out.write(output, frames);
        // Stop once the silence has pushed the last sound through to the listener.
        if (out.running && now.mHostTime >= soundUntilTicks_) {
            out.backend->stopDevice(out.device, out.proc);
            out.running = false;
        }
        return;
    }

    const std::uint64_t run = renderRun_;
    // The end is told in a later cycle than the one that rendered it, once the host clock reaches
    // the tick at which the last frame is heard.
    if (endAudibleTicks_ && !endTold_ && now.mHostTime >= *endAudibleTicks_) {
        endTold_ = true;
        post([run](DevicePlayer& p) {
            if (!p.running_ || p.runs_ != run) return;
            p.endRun();
            // Stopped at the end: the position is the end, whatever is still on its way.
            p.pausedFrame_ = static_cast<double>(p.endFrame_);
            p.rate_ = 0;
            if (p.observer_.didPlayToEnd) p.observer_.didPlayToEnd();
            p.setStatus(TimeControlStatus::paused);
        });
    }

    // Both are taken before render() moves on, since the heard entry describes where this cycle
    // starts.
    const double before = renderer_->outputPosition();
    const double step = renderer_->step();
    try {
        renderer_->render(out.left.data(), out.right.data(), frames);
    } catch (const media::MediaError&) {
        renderRun_ = 0;
        renderer_->stop();
        // Wipes whatever render() wrote before it failed, so this cycle goes out as silence.
        out.left.assign(frames, 0.0f);
        out.right.assign(frames, 0.0f);
        out.write(output, frames);
        post([run](DevicePlayer& p) { p.runFailed(run); });
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The main queue may have ended the run during this cycle; heard_ then must not receive an
        // entry from it.
        if (currentRun_ == run) {
            heard_.push_back(HeardCycle{outputTime.mHostTime, before, step, frames});
            if (heard_.size() > heardCycleLimit) heard_.pop_front();
        }
    }
    if (!endAudibleTicks_ && renderer_->reachedEnd()) {
        // Device frames from the start of this cycle to the end: with the end at 48000, the cycle
        // at 47700 and step 1.5, that is 300 / 1.5 = 200 frames, or about 4.2 ms at 48000 Hz after
        // the output time. The clamp keeps the result within this cycle.
        const double offset =
            std::clamp((static_cast<double>(renderer_->endFrame()) - before) / step, 0.0, static_cast<double>(frames));
        endAudibleTicks_ = outputTime.mHostTime + ticksFor(offset, out.rate);
    }
    // When the last frame of this cycle has been played; after the run, silence is written until
    // then before the device stops.
    soundUntilTicks_ = outputTime.mHostTime + ticksFor(static_cast<double>(frames), out.rate);
    if (!announcedRun_) {
        announcedRun_ = true;
        post([run](DevicePlayer& p) {
            // The run and the status are checked again on the main queue, so a pause made in the
            // meantime is not overwritten with playing.
            if (p.running_ && p.runs_ == run && p.status_ == TimeControlStatus::waitingToPlayAtSpecifiedRate) {
                p.setStatus(TimeControlStatus::playing);
            }
        });
    }
    out.write(output, frames);
}

} // namespace tolvek::engine
