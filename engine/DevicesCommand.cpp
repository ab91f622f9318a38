/*
 * Builds and emits the device listing. list reads both default ids once and then the device list,
 * deviceInfo fills one record per device, and visibleUnique filters and merges the records before
 * runDevices emits them in order. Because list finishes before the first emit, an unreadable
 * device list produces no device events at all.
 */
#include "engine/DevicesCommand.h"

#include "engine/Capture/AudioObjects.h"
#include "engine/Commands.h"
#include "engine/OptionalRead.h"
#include "engine/Protocol/EventEmitter.h"

#include <algorithm>

namespace tolvek::engine {

using namespace tolvek::audio;

namespace {

// The id of a system default device; none when it cannot be read.
std::optional<AudioObjectID> defaultDevice(AudioObjectPropertySelector selector, const char* operation) {
    return orNone(
        [&] { return AudioObjects::read<std::uint32_t>(kAudioObjectSystemObject, AudioObjects::address(selector), 0, operation); });
}

int channels(AudioObjectID device, AudioObjectPropertyScope scope) {
    // An unreadable layout counts as 0 channels; if both directions fail, visibleUnique drops the
    // device.
    return orNone([&] { return AudioObjects::streamLayout(device, scope).channels; }).value_or(0);
}

protocol::DeviceInfo deviceInfo(AudioObjectID id, std::optional<AudioObjectID> defaultInput,
                                std::optional<AudioObjectID> defaultOutput) {
    protocol::DeviceInfo info;
    info.outputChannels = channels(id, kAudioObjectPropertyScopeOutput);
    std::optional<std::uint32_t> dataSource;
    // The data source is asked for only where there are output channels; otherwise it stays none
    // and the two data source fields keep their defaults.
    if (info.outputChannels > 0) {
        dataSource = orNone([&] {
            return AudioObjects::read<std::uint32_t>(
                id, AudioObjects::address(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput), 0,
                "read output data source");
        });
    }
    auto uid =
        orNone([&] { return AudioObjects::string(id, AudioObjects::address(kAudioDevicePropertyDeviceUID), "read device UID"); });
    auto name = orNone([&] { return AudioObjects::string(id, AudioObjects::address(kAudioObjectPropertyName), "read object name"); });
    // The data source is published only together with a readable UID and name, even though it was
    // read on its own above.
    if (uid && name && dataSource) {
        info.dataSourceID = *dataSource;
        info.dataSourceName = AudioObjects::outputDataSourceName(id, *dataSource);
    }
    // An empty UID makes visibleUnique remove the record, while an empty name does not.
    info.uid = uid.value_or("");
    info.name = name.value_or("");
    info.transport = AudioObjects::transportType(id);
    // A default that could not be read matches no device, so the flag is false rather than failing
    // the record.
    info.isDefaultInput = defaultInput && *defaultInput == id;
    info.isDefaultOutput = defaultOutput && *defaultOutput == id;
    auto objectClass = orNone([&] {
        return AudioObjects::read<std::uint32_t>(id, AudioObjects::address(kAudioObjectPropertyClass), 0, "read object class");
    });
    // An empty optional never equals a value, so an unreadable class gives false.
    info.isAggregate = objectClass == kAudioAggregateDeviceClassID;
    info.isPrivate = AudioObjects::isPrivateAggregate(id);
    info.inputChannels = channels(id, kAudioObjectPropertyScopeInput);
    return info;
}

} // namespace

namespace Devices {

std::vector<protocol::DeviceInfo> list() {
    auto defaultInput = defaultDevice(kAudioHardwarePropertyDefaultInputDevice, "read default input device");
    auto defaultOutput = defaultDevice(kAudioHardwarePropertyDefaultOutputDevice, "read default output device");
    std::vector<AudioObjectID> ids =
        AudioObjects::objectIDs(kAudioObjectSystemObject, AudioObjects::address(kAudioHardwarePropertyDevices), "read device list",
                                AudioObjects::listReadAttempts);
    std::vector<protocol::DeviceInfo> devices;
    devices.reserve(ids.size());
    for (AudioObjectID id : ids) devices.push_back(deviceInfo(id, defaultInput, defaultOutput));
    return visibleUnique(devices);
}

std::vector<protocol::DeviceInfo> visibleUnique(const std::vector<protocol::DeviceInfo>& devices) {
    std::vector<protocol::DeviceInfo> kept;
    for (const protocol::DeviceInfo& device : devices) {
        if (device.uid.empty() || (device.inputChannels <= 0 && device.outputChannels <= 0)) continue;
        auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.uid == device.uid; });
        if (same == kept.end()) {
            kept.push_back(device);
            continue;
        }
        protocol::DeviceInfo& into = *same;
        // Say a first record with 0 inputs and 2 outputs and a second with 1 input and 0 outputs
        // share a UID. Name and transport then come from the second, the data source stays the
        // first's, and the result has 1 input and 2 outputs. These tests must run before the
        // channel counts are raised below, or the kept record would seem to have had inputs all
        // along.
        if (into.inputChannels <= 0) {
            into.name = device.name;
            into.transport = device.transport;
        }
        if (into.outputChannels <= 0) {
            into.dataSourceID = device.dataSourceID;
            into.dataSourceName = device.dataSourceName;
        }
        into.isDefaultInput = into.isDefaultInput || device.isDefaultInput;
        into.isDefaultOutput = into.isDefaultOutput || device.isDefaultOutput;
        into.isAggregate = into.isAggregate || device.isAggregate;
        into.isPrivate = into.isPrivate || device.isPrivate;
        into.inputChannels = std::max(into.inputChannels, device.inputChannels);
        into.outputChannels = std::max(into.outputChannels, device.outputChannels);
    }
    return kept;
}

} // namespace Devices

void runDevices() {
    for (const protocol::DeviceInfo& device : Devices::list()) protocol::EventEmitter::shared().emit(device);
}

} // namespace tolvek::engine
