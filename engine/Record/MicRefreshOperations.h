#pragma once

#include "engine/Capture/InputDeviceSelection.h"
#include "engine/Capture/MicInput.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace tolvek::engine {

// The device operations a microphone refresh, automatic switch and user switch rely on;
// each can be replaced (tests script failures with them).
struct MicRefreshOperations {
    std::function<std::vector<InputDevice>()> inputDevices;        // may throw AudioError
    std::function<std::uint32_t()> defaultInputDevice;             // may throw AudioError
    std::function<bool()> isCaptureLive;                           // absent: ask the microphone input
    std::function<MicInput::Attachment(const InputDevice&)> start; // absent: the input's switchDevice

    // Devices::inputDevices and the system's default input ("read default input device").
    static MicRefreshOperations defaults();
};

} // namespace tolvek::engine
