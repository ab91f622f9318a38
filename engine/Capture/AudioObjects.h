#pragma once

#include "engine/Capture/AudioError.h"
#include "engine/Protocol/RecordingEvents.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tolvek::engine {

// Reads of single audio-object properties, each failing with an AudioError that names the
// operation, and the engine's shared readings of device properties. No state; any thread.
namespace AudioObjects {

using audio::AudioObjectID;
using audio::AudioObjectPropertyAddress;

// A property address; global scope and main element unless given.
constexpr AudioObjectPropertyAddress address(audio::AudioObjectPropertySelector selector,
                                             audio::AudioObjectPropertyScope scope = audio::kAudioObjectPropertyScopeGlobal,
                                             audio::AudioObjectPropertyElement element = audio::kAudioObjectPropertyElementMain) {
    return AudioObjectPropertyAddress{selector, scope, element};
}

struct StreamLayout {
    int buffers = 0;
    int channels = 0; // summed over every buffer
    friend bool operator==(const StreamLayout&, const StreamLayout&) = default;
};

// Reads a number property, starting from `defaultValue` and passing that type's size.
template <class T>
requires(std::is_same_v<T, double> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t>) T
    read(AudioObjectID object, const AudioObjectPropertyAddress& address, T defaultValue, const std::string& operation);

// How often the engine reads a list that the system may change while it is read.
constexpr int listReadAttempts = 4;

// A list of object ids, asked for its size and then read, `attempts` times at most (0
// counts as 1), so a list that changes in between is read again. Empty when the property
// holds fewer than 4 bytes. Fails with the last status.
std::vector<AudioObjectID> objectIDs(AudioObjectID object, const AudioObjectPropertyAddress& address, const std::string& operation,
                                     int attempts);

// A text property; a success without a string fails with status 0.
std::string string(AudioObjectID object, const AudioObjectPropertyAddress& address, const std::string& operation);

// Buffers and channels of the stream configuration in `scope`.
StreamLayout streamLayout(AudioObjectID device, audio::AudioObjectPropertyScope scope);

// The virtual format of each of the device's streams in `scope`, in stream order.
std::vector<audio::AudioStreamBasicDescription> streamFormats(AudioObjectID device, audio::AudioObjectPropertyScope scope);

// "built-in", "usb", ... for a transport code; "other" for any code not in the table.
std::string transportName(std::uint32_t transport);

// The transport name of a device; "other" when it cannot be read. Never fails.
std::string transportType(AudioObjectID device);

// The name of one of the device's output data sources; none when it cannot be read.
std::optional<std::string> outputDataSourceName(AudioObjectID device, std::uint32_t id);

// The route facts of an output device. Fails only when its UID or name cannot be read.
protocol::OutputDeviceInfo outputDeviceInfo(AudioObjectID device);

// An aggregate device whose composition says "private" true. Never fails.
bool isPrivateAggregate(AudioObjectID device);

} // namespace AudioObjects

} // namespace tolvek::engine
