/*
 * Picks input devices from a list of preferred UIDs, the connected devices and the system default.
 * Preferences are read from command words, one pick is made by walking them in order before trying
 * the default, and the full ranking repeats that pick on a shrinking list. The functions keep no
 * state between calls.
 */
#include "engine/Capture/InputDeviceSelection.h"

#include <algorithm>

namespace tolvek::engine::InputDeviceSelection {

namespace {

// The pointer refers into the given vector and is valid only until that vector changes; null means
// no match.
const InputDevice* firstWithUID(const std::vector<InputDevice>& devices, const std::string& uid) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const InputDevice& d) { return d.uid == uid; });
    return it == devices.end() ? nullptr : &*it;
}

} // namespace

std::optional<std::vector<std::string>> preferredInputUIDs(const std::vector<std::string>& arguments) {
    std::vector<std::string> uids;
    for (std::size_t i = 0; i < arguments.size();) {
        const std::string& word = arguments[i];
        if (word == "--inputs") return std::nullopt;
        if (word == "--input") {
            // A missing value, or one that looks like another option, voids the whole result,
            // including UIDs already gathered. An empty list, by contrast, means no --input was
            // given.
            if (i + 1 >= arguments.size() || arguments[i + 1].rfind("--", 0) == 0) return std::nullopt;
            uids.push_back(arguments[i + 1]);
            i += 2;
            continue;
        }
        ++i;
    }
    return uids;
}

std::optional<InputDevice> select(const std::vector<std::string>& preferredUIDs, const std::vector<InputDevice>& connectedDevices,
                                  const std::optional<InputDevice>& defaultDevice) {
    for (const std::string& uid : preferredUIDs) {
        if (const InputDevice* device = firstWithUID(connectedDevices, uid)) return *device;
    }
    if (defaultDevice) {
        for (const InputDevice& device : connectedDevices) {
            // Returns the entry from the connected list, not the default passed in; matching
            // either id or UID is enough.
            if (device.id == defaultDevice->id || device.uid == defaultDevice->uid) return device;
        }
    }
    return std::nullopt;
}

std::vector<InputDevice> orderedCandidates(const std::vector<std::string>& preferredUIDs,
                                           const std::vector<InputDevice>& connectedDevices,
                                           const std::optional<InputDevice>& defaultDevice) {
    std::vector<InputDevice> remaining = connectedDevices;
    std::vector<InputDevice> candidates;
    for (;;) {
        std::optional<InputDevice> passDefault;
        // The default is offered only while its UID remains; afterwards an id match alone could
        // still pick another device.
        if (defaultDevice && firstWithUID(remaining, defaultDevice->uid)) passDefault = defaultDevice;
        std::optional<InputDevice> pick = select(preferredUIDs, remaining, passDefault);
        if (!pick) break;
        // Each pick comes from this list, so every pass removes at least one device and the loop
        // ends. With preferences B, A, devices A, B, C and default A, the result is B, A; C is
        // neither preferred nor default.
        std::erase_if(remaining, [&](const InputDevice& d) { return d.uid == pick->uid; });
        candidates.push_back(std::move(*pick));
    }
    return candidates;
}

std::optional<InputDevice> higherPriorityDevice(const std::string& than, const std::vector<std::string>& preferredUIDs,
                                                const std::vector<InputDevice>& connectedDevices) {
    if (preferredUIDs.empty()) return std::nullopt;
    auto current = std::find(preferredUIDs.begin(), preferredUIDs.end(), than);
    if (current == preferredUIDs.begin()) return std::nullopt;
    // A UID that is not in the preferences leaves current at the end, so the whole list outranks
    // it.
    for (auto uid = preferredUIDs.begin(); uid != current; ++uid) {
        if (const InputDevice* device = firstWithUID(connectedDevices, *uid)) return *device;
    }
    return std::nullopt;
}

} // namespace tolvek::engine::InputDeviceSelection
