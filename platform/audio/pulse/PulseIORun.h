#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/pulse/PulseStreams.h"
#include "platform/audio/pulse/TapMixer.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::audio::pulse {

// The streams of one running I/O procedure and the cycles they make: captured audio is cut
// into cycles of at most kMaxCycleFrames and queued to the procedure's block; a playback
// asks the block for each piece the server wants and writes what it filled. Cycles carry a
// session flag: once stopped, queued cycles do nothing. Made, started, told and destroyed
// with the connection's lock held.
class PulseIORun {
public:
    static constexpr std::uint32_t kMaxCycleFrames = 16384;

    PulseIORun(std::shared_ptr<PulseConnection> connection, PulseIOPlan plan, dispatch::Executor& queue,
               std::shared_ptr<IOBlock> block);
    ~PulseIORun();
    PulseIORun(const PulseIORun&) = delete;
    PulseIORun& operator=(const PulseIORun&) = delete;

    // Not on the loop thread. Fails with the status to answer when the server refuses the
    // stream or does not take it within `timeoutSeconds`.
    OSStatus start(double timeoutSeconds);
    // A selective tap records exactly these playback streams (sink-input indices) from now
    // on: new ones are added, gone ones dropped.
    void follow(const std::vector<std::uint32_t>& sinkInputs);
    // The playback streams followed now.
    std::vector<std::uint32_t> followed() const;
    // The device's stream is gone (the device or the server went away).
    bool ended() const;

private:
    struct PlayFeed;
    void deliver(const float* frames, std::uint32_t count, std::uint64_t hostTime);
    void deliverMixed(std::uint32_t count, std::uint64_t hostTime);
    OSStatus failureStatus() const;

    std::shared_ptr<PulseConnection> connection_;
    PulseIOPlan plan_;
    dispatch::Executor& queue_;
    std::shared_ptr<IOBlock> block_;
    std::shared_ptr<std::atomic<bool>> session_;
    MonotonicAudioClock clock_;
    std::uint64_t framesDelivered_ = 0;

    std::unique_ptr<PulseRecordStream> record_;
    std::unique_ptr<PulsePlayStream> play_;
    std::shared_ptr<PlayFeed> feed_;
    std::optional<TapMixer> mixer_;
    std::vector<float> mixBuffer_;
    std::map<std::uint32_t, std::unique_ptr<PulseRecordStream>> followed_;
};

} // namespace tolvek::audio::pulse
