/*
 * Reads properties of audio objects through the backend and turns them into plain values, lists
 * and protocol structures. In the basic readers a non-zero status becomes an AudioError naming the
 * operation, while the helpers for transport, data source name and private aggregates answer a
 * fallback instead. Lists and layouts take two calls, size then data, and are cut to the length
 * the second call reports. outputDeviceInfo combines several of these readers into one description
 * of a device.
 */
#include "engine/Capture/AudioObjects.h"

#include "platform/audio/AudioSystem.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tolvek::engine::AudioObjects {

using namespace tolvek::audio;

// Reads one fixed-size value. The template is defined here rather than in a header, so a further
// type needs both a place in the requires clause and an instantiation below.
template <class T>
requires(std::is_same_v<T, double> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t>) T
    read(AudioObjectID object, const AudioObjectPropertyAddress& address, T defaultValue, const std::string& operation) {
    // A call that succeeds without writing leaves defaultValue as the answer; a call that fails
    // throws and does not fall back on it.
    T value = defaultValue;
    std::uint32_t size = sizeof(T);
    if (OSStatus status = backend()->getPropertyData(object, address, size, &value)) throw AudioError(operation, status);
    return value;
}

template double read<double>(AudioObjectID, const AudioObjectPropertyAddress&, double, const std::string&);
template std::uint32_t read<std::uint32_t>(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t, const std::string&);
template std::int32_t read<std::int32_t>(AudioObjectID, const AudioObjectPropertyAddress&, std::int32_t, const std::string&);

// Reads a list of object ids, trying again when either call fails, since the list may change
// between asking for its size and its contents. Each attempt asks for the size anew, without a
// pause, and an attempts value below 1 still gives one try. After the last try the most recent
// status is thrown.
std::vector<AudioObjectID> objectIDs(AudioObjectID object, const AudioObjectPropertyAddress& address, const std::string& operation,
                                     int attempts) {
    auto audio = backend();
    OSStatus last = kAudioHardwareNoError;
    for (int attempt = 0; attempt < std::max(attempts, 1); ++attempt) {
        std::uint32_t size = 0;
        if (OSStatus status = audio->getPropertyDataSize(object, address, size)) {
            last = status;
            continue;
        }
        // An empty list is a valid answer, so it ends the loop without another attempt.
        if (size < sizeof(AudioObjectID)) return {};
        std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
        std::uint32_t returned = size;
        if (OSStatus status = audio->getPropertyData(object, address, returned, ids.data())) {
            last = status;
            continue;
        }
        // The data may come back shorter than announced: 16 bytes make room for 4 ids, and 12
        // returned keep 3. Without the cut the rest would remain as zero ids; the minimum keeps
        // the list from growing.
        ids.resize(std::min<std::size_t>(ids.size(), returned / sizeof(AudioObjectID)));
        return ids;
    }
    throw AudioError(operation, last);
}

std::string string(AudioObjectID object, const AudioObjectPropertyAddress& address, const std::string& operation) {
    std::optional<std::string> value;
    if (OSStatus status = backend()->getPropertyString(object, address, std::nullopt, value)) {
        throw AudioError(operation, status);
    }
    // Success without a value is an error here too, so the exception then carries the status
    // kAudioHardwareNoError.
    if (!value) throw AudioError(operation, kAudioHardwareNoError);
    return *value;
}

// Counts the device's buffers in one scope and adds up their channels. A size too small for a list
// with one buffer gives an empty layout, while a failed call throws.
StreamLayout streamLayout(AudioObjectID device, AudioObjectPropertyScope scope) {
    auto audio = backend();
    const auto where = address(kAudioDevicePropertyStreamConfiguration, scope);
    std::uint32_t size = 0;
    if (OSStatus status = audio->getPropertyDataSize(device, where, size)) {
        throw AudioError("size stream configuration", status);
    }
    if (size < audioBufferListByteSize(1)) return {};
    // Allocated in max_align_t units, rounded up, so the bytes are aligned for AudioBufferList;
    // with 32-byte units, 40 bytes take 2. make_unique zeroes them, so an unwritten mNumberBuffers
    // reads as 0.
    auto memory = std::make_unique<std::max_align_t[]>((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    std::uint32_t returned = size;
    if (OSStatus status = audio->getPropertyData(device, where, returned, memory.get())) {
        throw AudioError("read stream configuration", status);
    }
    const auto* list = reinterpret_cast<const AudioBufferList*>(memory.get());
    // Count only the buffers that were actually written.
    std::size_t written = returned < offsetof(AudioBufferList, mBuffers)
                              ? 0
                              : (std::min(returned, size) - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    // The list's own count is not enough to bound the loop: if it says 3 but the bytes returned
    // hold 2 buffers, 2 are read.
    std::size_t buffers = std::min<std::size_t>(list->mNumberBuffers, written);
    StreamLayout layout;
    layout.buffers = static_cast<int>(buffers);
    for (std::size_t i = 0; i < buffers; ++i) layout.channels += static_cast<int>(list->mBuffers[i].mNumberChannels);
    return layout;
}

// Gives one format per stream, in the order of the stream list. Unlike objectIDs it makes a single
// attempt, and a failure on one stream throws away the formats already gathered.
std::vector<AudioStreamBasicDescription> streamFormats(AudioObjectID device, AudioObjectPropertyScope scope) {
    auto audio = backend();
    const auto where = address(kAudioDevicePropertyStreams, scope);
    std::uint32_t size = 0;
    if (OSStatus status = audio->getPropertyDataSize(device, where, size)) throw AudioError("size stream list", status);
    if (size < sizeof(AudioObjectID)) return {};
    std::vector<AudioObjectID> streams(size / sizeof(AudioObjectID), 0);
    std::uint32_t returned = size;
    if (OSStatus status = audio->getPropertyData(device, where, returned, streams.data())) {
        throw AudioError("read stream list", status);
    }
    streams.resize(std::min<std::size_t>(streams.size(), returned / sizeof(AudioObjectID)));
    std::vector<AudioStreamBasicDescription> formats;
    for (AudioObjectID stream : streams) {
        AudioStreamBasicDescription format;
        std::uint32_t formatSize = sizeof format;
        if (OSStatus status = audio->getPropertyData(stream, address(kAudioStreamPropertyVirtualFormat), formatSize, &format)) {
            throw AudioError("read stream virtual format", status);
        }
        formats.push_back(format);
    }
    return formats;
}

// The returned words go into OutputDeviceInfo through transportType; a code not listed here
// becomes "other".
std::string transportName(std::uint32_t transport) {
    switch (transport) {
    case kAudioDeviceTransportTypeBuiltIn: return "built-in";
    case kAudioDeviceTransportTypeUSB: return "usb";
    case kAudioDeviceTransportTypeBluetooth: return "bluetooth";
    case kAudioDeviceTransportTypeBluetoothLE: return "bluetooth-le";
    case kAudioDeviceTransportTypeAirPlay: return "airplay";
    case kAudioDeviceTransportTypeHDMI: return "hdmi";
    case kAudioDeviceTransportTypeDisplayPort: return "displayport";
    case kAudioDeviceTransportTypeThunderbolt: return "thunderbolt";
    case kAudioDeviceTransportTypeVirtual: return "virtual";
    case kAudioDeviceTransportTypeAggregate: return "aggregate";
    default: return "other";
    }
}

// A failed read gives the same "other" as an unlisted code, so callers need no error handling but
// cannot tell the two apart.
std::string transportType(AudioObjectID device) {
    try {
        return transportName(read<std::uint32_t>(device, address(kAudioDevicePropertyTransportType), 0, "read transport type"));
    } catch (const AudioError&) {
        return "other";
    }
}

std::optional<std::string> outputDataSourceName(AudioObjectID device, std::uint32_t id) {
    std::optional<std::string> name;
    // The id is passed along with the address to pick which source's name is wanted; string()
    // passes none there. A failure yields no name rather than an exception.
    if (backend()->getPropertyString(device, address(kAudioDevicePropertyDataSourceNameForIDCFString, kAudioObjectPropertyScopeOutput),
                                     id, name)) {
        return std::nullopt;
    }
    return name;
}

// The UID and name are required, so an AudioError from either reaches the caller. The transport
// and data source are optional and degrade quietly.
protocol::OutputDeviceInfo outputDeviceInfo(AudioObjectID device) {
    std::optional<std::uint32_t> dataSource;
    try {
        dataSource = read<std::uint32_t>(device, address(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput), 0,
                                         "read output data source");
    } catch (const AudioError&) {
        // Many outputs have no data sources; the route is then the device alone.
    }
    protocol::OutputDeviceInfo info;
    info.uid = string(device, address(kAudioDevicePropertyDeviceUID), "read device UID");
    info.name = string(device, address(kAudioObjectPropertyName), "read object name");
    info.transport = transportType(device);
    // Both fields stay untouched when the source could not be read; with an id but no readable
    // name, just the id is useful.
    if (dataSource) {
        info.dataSourceID = *dataSource;
        info.dataSourceName = outputDataSourceName(device, *dataSource);
    }
    return info;
}

// True for an aggregate device whose composition holds "private" as boolean true. A failed read,
// another class or an unexpected composition answers false, so callers never see an AudioError
// from the class read.
bool isPrivateAggregate(AudioObjectID device) {
    try {
        if (read<std::uint32_t>(device, address(kAudioObjectPropertyClass), 0, "read object class") != kAudioAggregateDeviceClassID) {
            return false;
        }
    } catch (const AudioError&) {
        return false;
    }
    std::optional<AudioDictionary> composition;
    // The order matters: a non-zero status ends the test first, and composition is checked for a
    // value before it is dereferenced.
    if (backend()->getPropertyDictionary(device, address(kAudioAggregateDevicePropertyComposition), composition) || !composition ||
        !composition->is_object() || composition->empty()) {
        return false;
    }
    auto entry = composition->find("private");
    // The type is tested before get<bool>, so a number such as 1 counts as not private.
    return entry != composition->end() && entry->is_boolean() && entry->get<bool>();
}

} // namespace tolvek::engine::AudioObjects
