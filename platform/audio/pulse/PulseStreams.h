#pragma once

#include "platform/audio/AudioClock.h"
#include "platform/audio/pulse/PulseConnection.h"
#include "platform/audio/pulse/PulseIOPlan.h"

#include <pulse/stream.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvek::audio::pulse {

// Parts shared by recordings and playbacks: the stream object, its state and its end.
// Made, connected and dropped with the connection's lock held; its callbacks run on the
// loop thread.
class PulseStreamBase {
public:
    using EndHandler = std::function<void()>;

    virtual ~PulseStreamBase();
    PulseStreamBase(const PulseStreamBase&) = delete;
    PulseStreamBase& operator=(const PulseStreamBase&) = delete;

    // With the lock held, not on the loop thread: waits until the server has accepted the
    // stream. False (and the stream is dead) when it refused, or did not answer in time.
    bool waitUntilReady(double timeoutSeconds);
    bool failed() const;
    // Host ticks a sample spends between the stream and the device (signed: a monitor's
    // samples can be ahead of what is heard); none before the first timing report.
    std::optional<std::int64_t> latencyTicks() const;

protected:
    PulseStreamBase(PulseConnection& connection, const PulseStreamFormat& format, const std::string& name, EndHandler onEnd);
    // Buffer sizes for about `seconds` of audio per transfer.
    pa_buffer_attr bufferFor(double seconds) const;
    static constexpr pa_stream_flags_t kFlags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);

    PulseConnection& connection_;
    PulseStreamFormat format_;
    pa_stream* stream_ = nullptr;
    MonotonicAudioClock clock_;

private:
    static void stateChanged(pa_stream* stream, void* self);
    EndHandler onEnd_;
    bool ended_ = false;
};

// A recording of a source (or of one playback stream on a sink's monitor), delivered as
// interleaved frames with the host time of their first frame: monotonic now, less the time
// the samples spent on their way. Times of consecutive deliveries run on without a seam
// unless the measured time moves away by more than a few milliseconds.
class PulseRecordStream final : public PulseStreamBase {
public:
    // `frames` null: that many frames were lost and stand as silence.
    using DataHandler = std::function<void(const float* frames, std::uint32_t count, std::uint64_t hostTime)>;

    PulseRecordStream(PulseConnection& connection, const PulseStreamFormat& format, const std::string& name, DataHandler onData,
                      EndHandler onEnd);
    // With the lock held. False when the server refused at once.
    bool connect(const std::string& source, std::optional<std::uint32_t> monitoredSinkInput = std::nullopt);

private:
    static void readable(pa_stream* stream, std::size_t bytes, void* self);
    std::uint64_t hostTimeOfNextRead(std::uint32_t frames);

    DataHandler onData_;
    std::optional<std::uint64_t> expectedHostTime_;
};

// A playback to a sink that asks for audio as the server needs it.
class PulsePlayStream final : public PulseStreamBase {
public:
    using RequestHandler = std::function<void(std::uint32_t frames)>;

    PulsePlayStream(PulseConnection& connection, const PulseStreamFormat& format, const std::string& name, RequestHandler onRequest,
                    EndHandler onEnd);
    bool connect(const std::string& sink);
    // With the lock held: queues `count` frames behind those written before.
    void write(const float* frames, std::uint32_t count);

private:
    static void writable(pa_stream* stream, std::size_t bytes, void* self);
    RequestHandler onRequest_;
};

} // namespace tolvek::audio::pulse
