/*
 * Records and plays float audio through PulseAudio streams, turning the library's callbacks into
 * calls to the handlers given at construction. The base class builds the stream, waits for it and
 * reports its end; the derived classes add the data callback and the connect call. Construction
 * leaves the stream unconnected, so connect comes first and waitUntilReady after it. Recorded
 * audio then flows through readable to the data handler with a host time, while playback requests
 * flow through writable to the request handler, and write queues the frames.
 */
#include "platform/audio/pulse/PulseStreams.h"

#include <pulse/channelmap.h>

#include <cmath>
#include <cstdlib>

namespace tolvek::audio::pulse {

namespace {

// Deliveries whose measured time strays less than this from where the previous one ended
// keep the running time, so jitter in the measurement never opens seams.
constexpr std::int64_t kHostTimeTolerance = 4'000'000; // ticks (4 ms)

constexpr double kRecordTransfer = 0.020; // seconds of audio per delivery
constexpr double kPlayBuffer = 0.040;     // seconds queued ahead of the device

} // namespace

PulseStreamBase::PulseStreamBase(PulseConnection& connection, const PulseStreamFormat& format, const std::string& name,
                                 EndHandler onEnd)
    : connection_(connection), format_(format), onEnd_(std::move(onEnd)) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.rate, static_cast<std::uint8_t>(format.channels)};
    pa_channel_map map;
    // The parsed map counts only if it has as many channels as the format:
    // "front-left,front-right" with one channel falls back to the default layout.
    bool mapped =
        !format.channelMap.empty() && pa_channel_map_parse(&map, format.channelMap.c_str()) && map.channels == format.channels;
    if (!mapped) pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
    if (connection.ready() && pa_sample_spec_valid(&spec) && pa_channel_map_valid(&map)) {
        stream_ = pa_stream_new(connection.context(), name.c_str(), &spec, &map);
    }
    if (stream_) pa_stream_set_state_callback(stream_, &PulseStreamBase::stateChanged, this);
}

PulseStreamBase::~PulseStreamBase() {
    if (!stream_) return;
    // The callbacks hold a pointer to this object, so they go first; otherwise the disconnect
    // below could still report an end through stateChanged.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

bool PulseStreamBase::waitUntilReady(double timeoutSeconds) {
    if (!stream_) return false;
    // A failed stream ends the wait too, instead of using up the timeout, so the state is read
    // again afterwards to tell the outcomes apart.
    connection_.waitFor(
        [&] {
            pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        timeoutSeconds);
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
}

// Good means creating or ready, so a stream not yet connected also counts as failed.
bool PulseStreamBase::failed() const { return !stream_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }

// The library gives size and sign apart, in microseconds; 20,000 become 20,000,000 ticks. Empty
// while it has no timing data.
std::optional<std::int64_t> PulseStreamBase::latencyTicks() const {
    pa_usec_t usec = 0;
    int negative = 0;
    if (!stream_ || pa_stream_get_latency(stream_, &usec, &negative) != 0) return std::nullopt;
    auto ticks = static_cast<std::int64_t>(usec) * 1000;
    return negative ? -ticks : ticks;
}

pa_buffer_attr PulseStreamBase::bufferFor(double seconds) const {
    // Rounding to frames before multiplying keeps the size a whole number of frames: 0.020 s at
    // 48000 Hz is 960 frames, or 7680 bytes at 8 bytes each. Fields set to -1 are left to the
    // server; playback uses tlength and recording fragsize, so one struct serves both.
    auto bytes = static_cast<std::uint32_t>(std::lround(seconds * format_.rate)) * format_.bytesPerFrame();
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytes;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = bytes;
    return attr;
}

void PulseStreamBase::stateChanged(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStreamBase*>(data);
    self->connection_.signal();
    pa_stream_state_t state = pa_stream_get_state(stream);
    // ended_ limits the end handler to one call per stream.
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->ended_) {
        self->ended_ = true;
        if (self->onEnd_) self->onEnd_();
    }
}

// ---------------------------------------------------------------------------------------

PulseRecordStream::PulseRecordStream(PulseConnection& connection, const PulseStreamFormat& format, const std::string& name,
                                     DataHandler onData, EndHandler onEnd)
    : PulseStreamBase(connection, format, name, std::move(onEnd)), onData_(std::move(onData)) {
    if (stream_) pa_stream_set_read_callback(stream_, &PulseRecordStream::readable, this);
}

bool PulseRecordStream::connect(const std::string& source, std::optional<std::uint32_t> monitoredSinkInput) {
    if (!stream_) return false;
    // Narrows the recording to one playback stream; the library accepts this only before
    // connecting.
    if (monitoredSinkInput && pa_stream_set_monitor_stream(stream_, *monitoredSinkInput) < 0) return false;
    pa_buffer_attr attr = bufferFor(kRecordTransfer);
    return pa_stream_connect_record(stream_, source.c_str(), &attr, kFlags) == 0;
}

std::uint64_t PulseRecordStream::hostTimeOfNextRead(std::uint32_t frames) {
    const auto now = static_cast<std::int64_t>(clock_.nowTicks());
    // Also stands in for an unknown latency, as if the last frame had been captured just now.
    const auto duration = static_cast<std::int64_t>(std::llround(frames * 1e9 / format_.rate));
    // The latency is the age of the oldest sample not yet read: the first of this read.
    std::int64_t measured = now - latencyTicks().value_or(duration);
    // With 5,000,000 ticks expected, a measured 8,000,000 is 3 ms off and becomes 5,000,000;
    // 10,000,000 is 5 ms off and stands, restarting the running time there.
    if (expectedHostTime_ && std::llabs(measured - static_cast<std::int64_t>(*expectedHostTime_)) < kHostTimeTolerance) {
        measured = static_cast<std::int64_t>(*expectedHostTime_);
    }
    std::uint64_t hostTime = measured > 0 ? static_cast<std::uint64_t>(measured) : 0;
    expectedHostTime_ = hostTime + static_cast<std::uint64_t>(duration);
    return hostTime;
}

void PulseRecordStream::readable(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    const std::uint32_t frameBytes = self->format_.bytesPerFrame();
    for (;;) {
        const void* samples = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) break;
        auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
        if (frames > 0) {
            // Asked before the drop, while these frames still count as unread in the latency.
            std::uint64_t hostTime = self->hostTimeOfNextRead(frames);
            self->onData_(static_cast<const float*>(samples), frames, hostTime);
        }
        // The samples belong to the library until this call, which also moves on to the next
        // fragment; without it the loop would peek the same one again.
        pa_stream_drop(stream);
    }
}

// ---------------------------------------------------------------------------------------

PulsePlayStream::PulsePlayStream(PulseConnection& connection, const PulseStreamFormat& format, const std::string& name,
                                 RequestHandler onRequest, EndHandler onEnd)
    : PulseStreamBase(connection, format, name, std::move(onEnd)), onRequest_(std::move(onRequest)) {
    if (stream_) pa_stream_set_write_callback(stream_, &PulsePlayStream::writable, this);
}

bool PulsePlayStream::connect(const std::string& sink) {
    if (!stream_) return false;
    pa_buffer_attr attr = bufferFor(kPlayBuffer);
    return pa_stream_connect_playback(stream_, sink.c_str(), &attr, kFlags, nullptr, nullptr) == 0;
}

void PulsePlayStream::write(const float* frames, std::uint32_t count) {
    if (!stream_ || count == 0 || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    // With no free callback the library copies the frames, so the caller may reuse its buffer at
    // once. Offset 0, relative, appends after what was written before.
    pa_stream_write(stream_, frames, static_cast<std::size_t>(count) * format_.bytesPerFrame(), nullptr, 0, PA_SEEK_RELATIVE);
}

void PulsePlayStream::writable(pa_stream*, std::size_t bytes, void* data) {
    auto* self = static_cast<PulsePlayStream*>(data);
    // Rounds down to whole frames: 7684 bytes at 8 per frame ask for 960.
    auto frames = static_cast<std::uint32_t>(bytes / self->format_.bytesPerFrame());
    if (frames > 0) self->onRequest_(frames);
}

} // namespace tolvek::audio::pulse
