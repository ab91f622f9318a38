/*
 * Connects one I/O procedure's block to PulseAudio streams, in either direction. start() opens the
 * stream the plan names. Recorded audio then goes through deliver(), which cuts it into cycles and
 * queues them; in playback, a server request makes PlayFeed call the block on the queue and write
 * the filled samples back under the connection's lock. In a selective tap, follow() opens a stream
 * per sink input to feed the mixer, and deliverMixed() draws from it whenever the monitor
 * delivers. Queued work shares ownership of the session flag and the block, so it can outlive the
 * run.
 */
#include "platform/audio/pulse/PulseIORun.h"

#include "platform/audio/AudioConstants.h"

#include <pulse/error.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolvek::audio::pulse {

namespace {

constexpr std::uint32_t kTimeFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

// A followed stream's audio waits until it holds this much, and never more than the
// ceiling (frames at 48 kHz: 40 ms and 320 ms; the transfers are 20 ms).
constexpr double kPrimeSeconds = 0.040;
// At 48 kHz start() turns these into 1920 and 15360 frames; at 44.1 kHz they are 1764 and 14112.
constexpr double kQueueCeilingSeconds = 0.320;

// The sample memory of one cycle and the buffer list pointing into it.
struct Cycle {
    AudioBufferListStorage input;
    AudioBufferListStorage output;
    std::vector<float> samples;

    // One direction gets its channel count and the other zero, whose list then has no buffers. The
    // samples start at zero, so what a playback block leaves unfilled is silence.
    Cycle(std::uint32_t inputChannels, std::uint32_t outputChannels, std::uint32_t frames)
        : input(inputChannels ? 1 : 0), output(outputChannels ? 1 : 0),
          samples(static_cast<std::size_t>(frames) * (inputChannels ? inputChannels : outputChannels)) {
        AudioBufferList* list = inputChannels ? input.get() : output.get();
        if (inputChannels || outputChannels) {
            list->mBuffers[0].mNumberChannels = inputChannels ? inputChannels : outputChannels;
            list->mBuffers[0].mDataByteSize = static_cast<std::uint32_t>(samples.size() * sizeof(float));
            // Points into `samples`, so the vector must not be resized or the cycle copied while a
            // block may use the list.
            list->mBuffers[0].mData = samples.data();
        }
    }
};

// Host time counts in nanoseconds here: 480 frames at 48000 Hz give 10,000,000.
std::uint64_t ticksFor(std::uint64_t frames, std::uint32_t rate) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate));
}

} // namespace

// The playback's side shared with the cycles on the block's queue: what the server still
// wants and whether a cycle is out. Guarded by the connection's lock; `stream` is cleared
// when the run ends, so a late cycle writes nothing.
struct PulseIORun::PlayFeed {
    std::weak_ptr<PulseConnection> connection;
    PulsePlayStream* stream = nullptr;
    dispatch::Executor* queue = nullptr;
    std::shared_ptr<IOBlock> block;
    std::shared_ptr<std::atomic<bool>> session;
    PulseStreamFormat format;
    std::uint64_t framesDone = 0;
    std::uint32_t wanted = 0;
    bool cycleOut = false;

    // Sends the next cycle to the block when the server wants audio and none is out.
    static void pump(const std::shared_ptr<PlayFeed>& feed) {
        // One cycle at a time: a request arriving while one is out just raises `wanted`, and the
        // cycle's end calls pump() again for the rest. With 20000 frames wanted, cycles of 16384
        // and then 3616 frames go out.
        if (!feed->stream || feed->cycleOut || feed->wanted == 0) return;
        const std::uint32_t frames = std::min(feed->wanted, kMaxCycleFrames);
        feed->cycleOut = true;
        MonotonicAudioClock clock;
        const std::uint64_t now = clock.nowTicks();
        // An unknown or negative latency counts as zero, so the output time never lies before now.
        const std::int64_t latency = std::max<std::int64_t>(0, feed->stream->latencyTicks().value_or(0));
        const AudioTimeStamp nowStamp{static_cast<double>(feed->framesDone), now, kTimeFlags};
        const AudioTimeStamp outputTime{static_cast<double>(feed->framesDone), now + static_cast<std::uint64_t>(latency), kTimeFlags};
        feed->framesDone += frames;
        std::weak_ptr<PlayFeed> weak = feed;
        feed->queue->async(
            [weak, frames, nowStamp, outputTime, session = feed->session, block = feed->block, channels = feed->format.channels] {
                if (!session->load()) return;
                auto cycle = std::make_shared<Cycle>(0, channels, frames);
                (*block)(nowStamp, *cycle->input.get(), nowStamp, *cycle->output.get(), outputTime);
                auto self = weak.lock();
                auto connection = self ? self->connection.lock() : nullptr;
                if (!connection) return;
                // The block ran without the lock, so the run may have ended meanwhile; stream and
                // session are checked once it is held. Declared last, the lock is released before
                // `connection` drops its reference.
                PulseConnection::Lock lock(*connection);
                if (!self->stream || !session->load()) return;
                self->stream->write(cycle->samples.data(), frames);
                self->wanted -= std::min(self->wanted, frames);
                self->cycleOut = false;
                pump(self);
            });
    }
};

PulseIORun::PulseIORun(std::shared_ptr<PulseConnection> connection, PulseIOPlan plan, dispatch::Executor& queue,
                       std::shared_ptr<IOBlock> block)
    : connection_(std::move(connection)), plan_(std::move(plan)), queue_(queue), block_(std::move(block)),
      session_(std::make_shared<std::atomic<bool>>(true)) {}

// Needs the connection's lock, which a playback cycle also holds while it writes: with `stream`
// cleared first, a late cycle cannot reach a freed stream. The followed streams go before the
// mixer their callbacks use.
PulseIORun::~PulseIORun() {
    session_->store(false);
    if (feed_) feed_->stream = nullptr;
    followed_.clear();
    record_.reset();
    play_.reset();
}

OSStatus PulseIORun::start(double timeoutSeconds) {
    if (plan_.kind == PulseIOPlan::Kind::play) {
        feed_ = std::make_shared<PlayFeed>();
        feed_->connection = connection_;
        feed_->queue = &queue_;
        feed_->block = block_;
        feed_->session = session_;
        feed_->format = plan_.format;
        play_ = std::make_unique<PulsePlayStream>(
            *connection_, plan_.format, plan_.name,
            [feed = feed_](std::uint32_t frames) {
                feed->wanted += frames;
                PlayFeed::pump(feed);
            },
            nullptr);
        // Set before connecting, because pump() ignores requests while there is no stream.
        feed_->stream = play_.get();
        if (!play_->connect(plan_.device) || !play_->waitUntilReady(timeoutSeconds)) return failureStatus();
        return kAudioHardwareNoError;
    }

    if (plan_.selective) {
        const auto prime = static_cast<std::uint32_t>(std::lround(kPrimeSeconds * plan_.format.rate));
        const auto ceiling = static_cast<std::uint32_t>(std::lround(kQueueCeilingSeconds * plan_.format.rate));
        // Made before the record stream, whose callback picks its path by whether a mixer exists.
        mixer_.emplace(plan_.format.channels, prime, ceiling);
    }
    // The whole monitor paces a selective tap: its deliveries say when, the mixer says what.
    record_ = std::make_unique<PulseRecordStream>(
        *connection_, plan_.format, plan_.name,
        [this](const float* frames, std::uint32_t count, std::uint64_t hostTime) {
            if (mixer_) {
                deliverMixed(count, hostTime);
            } else {
                deliver(frames, count, hostTime);
            }
        },
        nullptr);
    if (!record_->connect(plan_.device) || !record_->waitUntilReady(timeoutSeconds)) return failureStatus();
    return kAudioHardwareNoError;
}

// The context keeps just its last error, so this has to be asked right after the failing call,
// before another operation replaces it.
OSStatus PulseIORun::failureStatus() const {
    if (!connection_->ready()) return kAudioHardwareNotRunningError;
    switch (pa_context_errno(connection_->context())) {
    case PA_ERR_NOENTITY: return kAudioHardwareBadDeviceError;
    case PA_ERR_ACCESS: return kAudioHardwareIllegalOperationError;
    case PA_ERR_NOTSUPPORTED: return kAudioHardwareUnsupportedOperationError;
    default: return kAudioHardwareUnspecifiedError;
    }
}

void PulseIORun::follow(const std::vector<std::uint32_t>& sinkInputs) {
    if (!mixer_) return;
    // Streams that failed are dropped even if still wanted, so the loop below opens them anew.
    for (auto it = followed_.begin(); it != followed_.end();) {
        bool wanted = std::find(sinkInputs.begin(), sinkInputs.end(), it->first) != sinkInputs.end();
        if (wanted && !it->second->failed()) {
            ++it;
            continue;
        }
        mixer_->remove(it->first);
        it = followed_.erase(it);
    }
    for (std::uint32_t index : sinkInputs) {
        if (followed_.count(index)) continue;
        auto stream = std::make_unique<PulseRecordStream>(
            *connection_, plan_.format, plan_.name,
            [this, index](const float* frames, std::uint32_t count, std::uint64_t) { mixer_->push(index, frames, count); },
            [this, index] { mixer_->remove(index); });
        // A stream that ended meanwhile is simply not followed; the next change retries.
        if (!stream->connect(plan_.device, index)) continue;
        mixer_->add(index);
        followed_.emplace(index, std::move(stream));
    }
}

std::vector<std::uint32_t> PulseIORun::followed() const {
    std::vector<std::uint32_t> indices;
    for (const auto& [index, stream] : followed_) {
        if (!stream->failed()) indices.push_back(index);
    }
    return indices;
}

// Also true before start() has made a stream.
bool PulseIORun::ended() const { return record_ ? record_->failed() : !play_ || play_->failed(); }

// Of the monitor's delivery just the frame count and time are used. The buffer can be reused
// because deliver() copies out of it.
void PulseIORun::deliverMixed(std::uint32_t count, std::uint64_t hostTime) {
    mixBuffer_.resize(static_cast<std::size_t>(count) * plan_.format.channels);
    mixer_->render(mixBuffer_.data(), count);
    deliver(mixBuffer_.data(), count, hostTime);
}

void PulseIORun::deliver(const float* frames, std::uint32_t count, std::uint64_t hostTime) {
    const std::uint32_t channels = plan_.format.channels;
    // 40000 frames become cycles of 16384, 16384 and 7232.
    for (std::uint32_t offset = 0; offset < count; offset += kMaxCycleFrames) {
        const std::uint32_t n = std::min(kMaxCycleFrames, count - offset);
        auto cycle = std::make_shared<Cycle>(channels, 0, n);
        // Null `frames` leave the cycle's zeros in place, so a gap is delivered as silence and the
        // sample times still advance.
        if (frames) {
            std::memcpy(cycle->samples.data(), frames + static_cast<std::size_t>(offset) * channels,
                        cycle->samples.size() * sizeof(float));
        }
        const std::uint64_t start = hostTime + ticksFor(offset, plan_.format.rate);
        const AudioTimeStamp inputTime{static_cast<double>(framesDelivered_), start, kTimeFlags};
        // Marks the end of the piece in sample time: a first cycle of 960 frames has input time 0
        // and now 960.
        const AudioTimeStamp now{static_cast<double>(framesDelivered_ + n), clock_.nowTicks(), kTimeFlags};
        framesDelivered_ += n;
        queue_.async([cycle, inputTime, now, session = session_, block = block_] {
            if (!session->load()) return;
            (*block)(now, *cycle->input.get(), inputTime, *cycle->output.get(), now);
        });
    }
}

} // namespace tolvek::audio::pulse
