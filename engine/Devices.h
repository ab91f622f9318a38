#pragma once

#include "engine/Capture/InputDeviceSelection.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// The machine's audio devices as the engine's commands and the recorder see them.
namespace Devices {

// The input-capable devices in the order of the system's device list: alive, with at
// least one input channel, and with a readable, non-empty UID and a readable name. A
// device failing any of these reads is left out. Fails (AudioError "read device list")
// only when the device list itself cannot be read.
std::vector<InputDevice> inputDevices();

// The microphone to use. With no preferences: the system's default input, whatever its
// streams (none when there is no default); every read failure fails the call. With
// preferences: the first connected preferred input, else the connected default input,
// else none; only the device list and the default-input reads can fail the call.
std::optional<InputDevice> selectedInput(const std::vector<std::string>& preferredUIDs);

} // namespace Devices

} // namespace tolvek::engine
