#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// An input-capable audio device.
struct InputDevice {
    std::uint32_t id = 0; // audio object id
    std::string uid;      // persistent across reconnections
    std::string name;

    friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// Rules that turn the preferred microphones and the connected inputs into a choice.
namespace InputDeviceSelection {

// "--input <uid>" pairs, in order; none when a value is missing or begins with "--", or
// when any argument is "--inputs".
std::optional<std::vector<std::string>> preferredInputUIDs(const std::vector<std::string>& arguments);

// The first connected device of the most preferred UID that is connected; else the
// connected device matching the default by id or UID; else none.
std::optional<InputDevice> select(const std::vector<std::string>& preferredUIDs, const std::vector<InputDevice>& connectedDevices,
                                  const std::optional<InputDevice>& defaultDevice);

// The devices worth trying, in order: each connected preferred input once, then the
// default input when connected and not already listed.
std::vector<InputDevice> orderedCandidates(const std::vector<std::string>& preferredUIDs,
                                           const std::vector<InputDevice>& connectedDevices,
                                           const std::optional<InputDevice>& defaultDevice);

// A connected device preferred over the one with UID `than`; none when `than` is already
// the most preferred or nothing better is connected.
std::optional<InputDevice> higherPriorityDevice(const std::string& than, const std::vector<std::string>& preferredUIDs,
                                                const std::vector<InputDevice>& connectedDevices);

} // namespace InputDeviceSelection

} // namespace tolvek::engine
