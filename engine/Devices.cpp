/*
 * Lists the usable input devices and picks the one to record from. Both functions read live state
 * through AudioObjects; inputDevices turns a failed device read into an omission, and
 * selectedInput, when given preferences, hands them with that list and the default input to
 * InputDeviceSelection::select.
 */
#include "engine/Devices.h"

#include "engine/Capture/AudioObjects.h"

namespace tolvek::engine::Devices {

using namespace tolvek::audio;

namespace {

std::uint32_t defaultInputID() {
    return AudioObjects::read<std::uint32_t>(kAudioObjectSystemObject, AudioObjects::address(kAudioHardwarePropertyDefaultInputDevice),
                                             0, "read default input device");
}

InputDevice describe(AudioObjectID id) {
    return InputDevice{id, AudioObjects::string(id, AudioObjects::address(kAudioDevicePropertyDeviceUID), "read device UID"),
                       AudioObjects::string(id, AudioObjects::address(kAudioObjectPropertyName), "read object name")};
}

} // namespace

std::vector<InputDevice> inputDevices() {
    std::vector<AudioObjectID> ids =
        AudioObjects::objectIDs(kAudioObjectSystemObject, AudioObjects::address(kAudioHardwarePropertyDevices), "read device list",
                                AudioObjects::listReadAttempts);
    std::vector<InputDevice> devices;
    for (AudioObjectID id : ids) {
        try {
            if (AudioObjects::read<std::uint32_t>(id, AudioObjects::address(kAudioDevicePropertyDeviceIsAlive), 0,
                                                  "read device alive") != 1) {
                continue;
            }
            if (AudioObjects::streamLayout(id, kAudioObjectPropertyScopeInput).channels <= 0) continue;
            // describe reads the name as well as the UID, so a device whose name cannot be read
            // throws here and is left out by the catch below.
            InputDevice device = describe(id);
            if (device.uid.empty()) continue;
            devices.push_back(std::move(device));
        } catch (const AudioError&) {
            // A device that cannot be read (often one being unplugged) is simply not offered.
        }
    }
    return devices;
}

std::optional<InputDevice> selectedInput(const std::vector<std::string>& preferredUIDs) {
    if (preferredUIDs.empty()) {
        AudioObjectID id = defaultInputID();
        // The system answers kAudioObjectUnknown when there is no default input.
        if (id == kAudioObjectUnknown) return std::nullopt;
        return describe(id);
    }
    std::vector<InputDevice> devices = inputDevices();
    AudioObjectID id = defaultInputID();
    std::optional<InputDevice> defaultDevice;
    // The listed entry is reused when the default is in the list, which saves reading its UID and
    // name again.
    for (const InputDevice& device : devices) {
        if (device.id == id) {
            defaultDevice = device;
            break;
        }
    }
    // A default that inputDevices left out, such as one without input channels, is still described
    // and offered to the selection.
    if (!defaultDevice && id != kAudioObjectUnknown) {
        try {
            defaultDevice = describe(id);
        } catch (const AudioError&) {
            // Without a readable default, only the preferences can choose.
        }
    }
    return InputDeviceSelection::select(preferredUIDs, devices, defaultDevice);
}

} // namespace tolvek::engine::Devices
