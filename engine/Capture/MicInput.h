#pragma once

#include "engine/Capture/InputDeviceSelection.h"
#include "engine/Capture/SilenceFill.h"
#include "platform/dispatch/Executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tolvek::engine {

// Captures the selected microphone with an I/O procedure on the device itself and hands
// every buffer, converted to 48 kHz mono float, with its host time to a sink. It watches
// the device list, the default input and the device's liveness and says when the
// microphone may have gone or another input may take its place ("device_lost"). One
// instance lives for the whole recording; devices are attached and switched. After a
// switch, the time between the old device's last buffer and the new device's first is
// filled with silence, so the track keeps in step with the host clock.
//
// Threads: start, switchDevice, stop, isCaptureLive and rebaseGapAfterResume are called
// from the owner's queue; the sink runs on "dev.tolvek.core.mic-input" with the input's
// lock held (it may take the start gate's, the meters', the writers' and the pause lock,
// one at a time, and must never call back into this object); onAvailabilityChanged runs
// on "dev.tolvek.core.mic-input.listeners". Do not destroy the input from its callbacks.
class MicInput {
public:
    using Sink = SilenceFill::Sink; // the buffer is reused after the call returns: copy what you keep
    using AvailabilityAction = std::function<void(const std::string& reason)>;

    struct Attachment {
        std::uint32_t deviceID = 0;
        std::string deviceUID;
        std::string deviceName;
        friend bool operator==(const Attachment&, const Attachment&) = default;
    };

    // Where the input's work runs and what it takes as the current host time; tests put
    // manual queues and a virtual clock here.
    struct Runtime {
        std::shared_ptr<dispatch::Executor> queue;         // default: "dev.tolvek.core.mic-input"
        std::shared_ptr<dispatch::Executor> listenerQueue; // default: "dev.tolvek.core.mic-input.listeners"
        std::function<std::uint64_t()> hostNow;            // default: HostClock::now
    };

    MicInput(AvailabilityAction onAvailabilityChanged, Sink sink, Runtime runtime = {});
    ~MicInput();
    MicInput(const MicInput&) = delete;
    MicInput& operator=(const MicInput&) = delete;

    // Attaches the first device. Throws AudioError ("read microphone input format",
    // "create microphone IOProc", "start microphone device") or MonoResampler::Failure;
    // after a failure the input holds no device.
    Attachment start(const InputDevice& device);
    // Detaches the current device and attaches another; the gap between them is filled
    // when some device first delivers, even after a failed switch. Throws like start.
    Attachment switchDevice(const InputDevice& device);
    // Ends capture and removes every listener. Also done on destruction.
    void stop();
    // True while an I/O procedure is registered on a device that has not gone away since
    // it was attached: one that goes away takes its capture with it, even when it comes
    // back under the same UID.
    bool isCaptureLive() const;
    // Counts a pending switch gap from now: time spent paused is not filled.
    void rebaseGapAfterResume();

private:
    struct State;
    std::shared_ptr<State> state_;
    Runtime runtime_; // declared last: its queues finish before the state goes
};

} // namespace tolvek::engine
