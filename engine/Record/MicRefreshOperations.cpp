/*
 * Supplies the device queries a microphone refresh uses outside tests.
 */
#include "engine/Record/MicRefreshOperations.h"

#include "engine/Capture/AudioObjects.h"
#include "engine/Devices.h"
#include "platform/audio/AudioConstants.h"

namespace tolvek::engine {

// Leaves `isCaptureLive` and `start` empty, which hands both jobs to the microphone input itself.
MicRefreshOperations MicRefreshOperations::defaults() {
    MicRefreshOperations operations;
    operations.inputDevices = [] { return Devices::inputDevices(); };
    // Reads the system's setting at each call, so a changed default input is noticed.
    operations.defaultInputDevice = [] {
        return AudioObjects::read<std::uint32_t>(audio::kAudioObjectSystemObject,
                                                 AudioObjects::address(audio::kAudioHardwarePropertyDefaultInputDevice), 0,
                                                 "read default input device");
    };
    return operations;
}

} // namespace tolvek::engine
