#include "platform/audio/pulse/PulseServerState.h"

#include "platform/audio/AudioConstants.h"
#include "platform/text/AsciiText.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace tolvek::audio::pulse {

namespace {

template <class T, class Match>
const T* find(const std::vector<T>& items, Match match) {
    auto it = std::find_if(items.begin(), items.end(), match);
    return it == items.end() ? nullptr : &*it;
}

std::string value(const PulseProperties& properties, const char* key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A pid as a property holds it: decimal digits only, above 0.
std::optional<std::int32_t> parsePid(const std::string& text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int32_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The pid the server vouches for: taken from the socket by the server and put on the
// client, never on streams (whose properties the application writes). An application
// speaking the PulseAudio protocol reaches PipeWire through its PulseAudio server, whose
// own connection is the socket PipeWire took the pid from: every such client would carry
// that server's pid, and all of them would be one process.
std::optional<std::int32_t> peerPidOf(const PulseServerState& state, const PulseClient* client) {
    if (!client || !state.vouchesPeerPids()) return std::nullopt;
    if (value(client->properties, keys::clientApi) == "pipewire-pulse") return std::nullopt;
    return parsePid(value(client->properties, keys::verifiedProcessID));
}

// What the application says of itself, from the client first or from the stream first.
std::string declared(const PulseStream& stream, const PulseClient* client, const char* key, bool clientFirst) {
    const PulseProperties none;
    const PulseProperties& own = client ? client->properties : none;
    const PulseProperties& first = clientFirst ? own : stream.properties;
    const PulseProperties& second = clientFirst ? stream.properties : own;
    std::string text = value(first, key);
    return text.empty() ? value(second, key) : text;
}

std::optional<std::int32_t> declaredPidOf(const PulseStream& stream, const PulseClient* client) {
    return parsePid(declared(stream, client, keys::processID, true));
}

void addDistinct(std::vector<std::uint32_t>& list, std::uint32_t index) {
    if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
}

} // namespace

const PulseDevice* PulseServerState::sink(std::uint32_t index) const {
    return find(sinks, [&](const PulseDevice& d) { return d.index == index; });
}

const PulseDevice* PulseServerState::source(std::uint32_t index) const {
    return find(sources, [&](const PulseDevice& d) { return d.index == index; });
}

const PulseDevice* PulseServerState::sinkNamed(const std::string& name) const {
    return find(sinks, [&](const PulseDevice& d) { return d.name == name; });
}

const PulseDevice* PulseServerState::sourceNamed(const std::string& name) const {
    return find(sources, [&](const PulseDevice& d) { return d.name == name; });
}

const PulseClient* PulseServerState::client(std::uint32_t index) const {
    return find(clients, [&](const PulseClient& c) { return c.index == index; });
}

bool PulseServerState::vouchesPeerPids() const { return contains(serverName, "PipeWire"); }

std::span<const char* const> wantedPropertyKeys() {
    // No destructor: the sound server's thread copies properties until the process is gone,
    // while exit tears down objects with static lifetime.
    static constexpr std::array all{keys::deviceApi,     keys::deviceBus,     keys::deviceClass,       keys::deviceFormFactor,
                                    keys::deviceProfile, keys::nodeVirtual,   keys::applicationID,     keys::applicationName,
                                    keys::processID,     keys::processBinary, keys::verifiedProcessID, keys::clientApi,
                                    keys::factoryName};
    return all;
}

std::uint32_t transportOf(const PulseDevice& device) {
    const std::string bus = tolvek::text::lowercased(value(device.properties, keys::deviceBus));
    const std::string api = tolvek::text::lowercased(value(device.properties, keys::deviceApi));
    const std::string deviceClass = tolvek::text::lowercased(value(device.properties, keys::deviceClass));
    const std::string formFactor = tolvek::text::lowercased(value(device.properties, keys::deviceFormFactor));
    const std::string route =
        tolvek::text::lowercased(device.activePort.value_or("") + " " + value(device.properties, keys::deviceProfile));

    // Filters and null devices sit on top of (or instead of) hardware.
    if (deviceClass == "abstract" || deviceClass == "filter" || value(device.properties, keys::nodeVirtual) == "true" ||
        value(device.properties, keys::factoryName) == "support.null-audio-sink") {
        return kAudioDeviceTransportTypeVirtual;
    }
    if (bus == "bluetooth" || api.rfind("bluez", 0) == 0) {
        // LE audio profiles ("bap", "le-audio") run over Bluetooth Low Energy.
        bool le = contains(route, "bap") || contains(route, "le-audio") || contains(route, "le_audio");
        return le ? kAudioDeviceTransportTypeBluetoothLE : kAudioDeviceTransportTypeBluetooth;
    }
    if (contains(route, "displayport")) return kAudioDeviceTransportTypeDisplayPort;
    if (contains(route, "hdmi")) return kAudioDeviceTransportTypeHDMI;
    if (bus == "usb") return kAudioDeviceTransportTypeUSB;
    if (bus == "thunderbolt") return kAudioDeviceTransportTypeThunderbolt;
    if (bus == "firewire" || bus == "ieee1394") return kAudioDeviceTransportTypeFireWire;
    if (bus == "pci" || bus == "platform" || bus == "isa" || formFactor == "internal") {
        return kAudioDeviceTransportTypeBuiltIn;
    }
    return kAudioDeviceTransportTypeUnknown;
}

std::uint32_t portID(const std::string& portName) {
    // FNV-1a: short, stable, and no allocation of numbers to remember between runs.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : portName) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::string processKeyOf(const PulseServerState& state, const PulseStream& stream) {
    if (stream.client == kPulseNoIndex) return {};
    const PulseClient* client = state.client(stream.client);
    auto pid = peerPidOf(state, client);
    if (!pid) pid = declaredPidOf(stream, client);
    if (pid) return "pid:" + std::to_string(*pid);
    return "client:" + std::to_string(stream.client);
}

std::vector<PulseProcess> processesOf(const PulseServerState& state) {
    std::vector<PulseProcess> processes;
    auto entryFor = [&](const PulseStream& stream) -> PulseProcess* {
        std::string key = processKeyOf(state, stream);
        if (key.empty()) return nullptr;
        for (PulseProcess& p : processes) {
            if (p.key == key) return &p;
        }
        const PulseClient* client = state.client(stream.client);
        PulseProcess& p = processes.emplace_back();
        p.key = std::move(key);
        p.peerPid = peerPidOf(state, client);
        p.pid = declaredPidOf(stream, client);
        if (!p.pid) p.pid = p.peerPid;
        p.bundleID = declared(stream, client, keys::applicationID, false);
        p.binary = declared(stream, client, keys::processBinary, true);
        return &p;
    };
    auto byIndex = [](std::vector<PulseStream> streams) {
        std::sort(streams.begin(), streams.end(), [](const PulseStream& a, const PulseStream& b) { return a.index < b.index; });
        return streams;
    };
    for (const PulseStream& stream : byIndex(state.sinkInputs)) {
        PulseProcess* p = entryFor(stream);
        if (!p) continue;
        p->sinkInputs.push_back(stream.index);
        addDistinct(p->sinks, stream.device);
        if (!stream.corked) p->runningOutput = true;
    }
    for (const PulseStream& stream : byIndex(state.sourceOutputs)) {
        const PulseDevice* source = state.source(stream.device);
        // Recording what a sink plays is not using a microphone.
        bool monitor = source && source->isMonitor();
        PulseProcess* p = entryFor(stream);
        if (!p || monitor) continue;
        addDistinct(p->sources, stream.device);
        if (!stream.corked) p->runningInput = true;
    }
    return processes;
}

} // namespace tolvek::audio::pulse
