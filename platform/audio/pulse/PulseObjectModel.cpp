/*
 * Presents a snapshot of the PulseAudio server as numbered objects with Core Audio style
 * properties. setState() stores a snapshot, derives the processes and hands out ids, which the
 * const queries then find by name; lookup() passes a question to the answerer for the object's
 * kind. Taps and aggregate devices exist here and not on the server, in maps of their own, but
 * draw ids from the same counter. plan() and followedStreams() turn a device or an aggregate into
 * the names and stream indices an I/O run connects to. The code here takes no lock itself.
 */
#include "platform/audio/pulse/PulseObjectModel.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace tolvek::audio::pulse {

namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;

constexpr double kFallbackRate = 48000.0; // Hz, when no sink says otherwise

// A buffer list of one interleaved buffer of `channels`, or of none.
void streamLayout(PropertyValue& value, std::uint32_t channels) {
    AudioBufferListStorage list(channels ? 1 : 0);
    if (channels) list.get()->mBuffers[0].mNumberChannels = channels;
    value.bufferList(list);
}

std::string newUUID() {
    std::random_device random;
    // Two bytes carry fixed bits: 0xAB in byte 6 becomes 0x4B and 0xFF in byte 8 becomes 0xBF. The
    // text is 32 hex digits and 4 dashes, so 37 characters with the terminator.
    std::uint8_t bytes[16];
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // variant 1
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
                  bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string textOf(const AudioDictionary& dictionary, const char* key) {
    auto it = dictionary.find(key);
    return it != dictionary.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The channel positions of a map as the server prints it ("front-left,front-right").
std::vector<std::string> positionsOf(const std::string& map) {
    std::vector<std::string> positions;
    std::size_t start = 0;
    while (start < map.size()) {
        // Without another comma find() gives npos, which min() brings back to the end; the next
        // start then lies past it and the loop stops. In "front-left,front-right" the pieces run
        // from 0 to 10 and from 11 to 22. An empty map gives no positions.
        std::size_t end = std::min(map.find(',', start), map.size());
        positions.push_back(map.substr(start, end - start));
        start = end + 1;
    }
    return positions;
}

// The positions a tap records an output's monitor in; empty: the usual ones for the
// count. The server remixes the monitor into them, and its remix to named positions leaves
// auxiliary channels out: a voice on one of them (a studio interface, a virtual output)
// would be recorded as silence. Mono positions take the mean of every channel instead.
std::string tapChannelMap(const PulseDevice& output, std::uint32_t channels) {
    const std::vector<std::string> positions = positionsOf(output.channelMap);
    bool auxiliary = std::any_of(positions.begin(), positions.end(), [](const std::string& p) { return p.rfind("aux", 0) == 0; });
    if (channels < 2 || !auxiliary) return {};
    std::string mono = "mono";
    // Two channels give "mono,mono": both carry the same mean, so the stereo image is given up to
    // keep the auxiliary channels audible.
    for (std::uint32_t c = 1; c < channels; ++c) mono += ",mono";
    return mono;
}

// The positions a playback stream gives an output's channels: its own, with front left and
// front right first when it has both. Players fill the first two channels with the left and
// right sides and leave the rest silent, as on a device whose stereo pair comes first; an
// output listing its centre or LFE first would otherwise play the sides there and leave its
// front speakers silent. The server routes each position to the same one of the output.
std::string playChannelMap(const PulseDevice& output) {
    const std::vector<std::string> positions = positionsOf(output.channelMap);
    auto left = std::find(positions.begin(), positions.end(), "front-left");
    auto right = std::find(positions.begin(), positions.end(), "front-right");
    // Without the pair, or when the map does not describe as many channels as the output has, the
    // output's own map is used unchanged.
    if (positions.size() != output.channels || left == positions.end() || right == positions.end()) return output.channelMap;
    std::string map = "front-left,front-right";
    // The rest follow in their own order, so the count still equals the channels:
    // "front-center,lfe,front-left,front-right" becomes "front-left,front-right,front-center,lfe".
    // Comparing iterators rather than text keeps a repeated position.
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        if (it != left && it != right) map += "," + *it;
    }
    return map;
}

template <class T>
bool has(const std::vector<T>& list, const T& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

PulseObjectModel::PulseObjectModel() = default;

// Builds the text under which ids_ remembers an object, so that equal names of different kinds
// stay apart. The stream of a sink named `a` has the key "sink:a" and becomes "stream:sink:a:out";
// `input` has no effect on other kinds.
std::string PulseObjectModel::keyOf(Kind kind, const std::string& key, bool input) {
    // Indexed by the value of Kind, so the order must match the enum's.
    static const char* const prefixes[] = {"sink:", "source:", "stream:", "process:", "tap:", "aggregate:"};
    std::string text = prefixes[static_cast<int>(kind)] + key;
    if (kind == Kind::stream) text += input ? ":in" : ":out";
    return text;
}

// Gives an object its id, the same one on each call with the same key. A known key keeps its first
// entry, owner included, and nothing here erases entries, so a device that goes away and comes
// back under its name has its old id.
AudioObjectID PulseObjectModel::idFor(Kind kind, const std::string& key, bool input, AudioObjectID owner) {
    auto [it, added] = ids_.try_emplace(keyOf(kind, key, input), nextID_);
    if (added) {
        entries_.emplace(nextID_, Entry{kind, key, input, owner});
        ++nextID_;
    }
    return it->second;
}

// Unlike idFor() this never makes an id, which lets the const lookups use it; a name that has no
// id yet gives kAudioObjectUnknown.
AudioObjectID PulseObjectModel::knownID(Kind kind, const std::string& key, bool input) const {
    auto it = ids_.find(keyOf(kind, key, input));
    return it == ids_.end() ? kAudioObjectUnknown : it->second;
}

const PulseObjectModel::Entry* PulseObjectModel::entry(AudioObjectID id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

// Entries outlive their devices, so the name is looked up in the present snapshot, and null means
// the device is gone now. Monitor sources count as absent. The pointer must not be kept past the
// next change of state_.
const PulseDevice* PulseObjectModel::device(const Entry& e) const {
    if (e.kind == Kind::sink) return state_.sinkNamed(e.key);
    if (e.kind == Kind::source) {
        const PulseDevice* d = state_.sourceNamed(e.key);
        return d && !d->isMonitor() ? d : nullptr;
    }
    return nullptr;
}

const PulseProcess* PulseObjectModel::process(const std::string& key) const {
    auto it = std::find_if(processes_.begin(), processes_.end(), [&](const PulseProcess& p) { return p.key == key; });
    return it == processes_.end() ? nullptr : &*it;
}

AudioObjectID PulseObjectModel::processID(const PulseProcess& p) const { return knownID(Kind::process, p.key); }

// Ids are handed out here because the lookups cannot add any. The processes are worked out from
// the stored snapshot, after the move. A stream's key starts with its device's kind, so a sink and
// a source of one name do not share a stream, and its entry records the device's id as owner.
void PulseObjectModel::setState(PulseServerState state) {
    state_ = std::move(state);
    processes_ = processesOf(state_);
    connected_ = true;
    for (const PulseDevice& d : state_.sinks) {
        AudioObjectID id = idFor(Kind::sink, d.name);
        idFor(Kind::stream, "sink:" + d.name, false, id);
    }
    for (const PulseDevice& d : state_.sources) {
        if (d.isMonitor()) continue;
        AudioObjectID id = idFor(Kind::source, d.name);
        idFor(Kind::stream, "source:" + d.name, true, id);
    }
    for (const PulseProcess& p : processes_) idFor(Kind::process, p.key);
}

// The ids, taps and aggregates stay, so after a reconnect the same names answer under the same
// ids.
void PulseObjectModel::setDisconnected() {
    connected_ = false;
    state_ = {};
    processes_.clear();
}

// An id that was given out counts as known while what it stands for exists. A stream exists as
// long as its owner does, be it an aggregate or a device of the snapshot.
bool PulseObjectModel::knows(AudioObjectID object) const {
    if (object == kAudioObjectSystemObject || taps_.count(object) || aggregates_.count(object)) return true;
    const Entry* e = entry(object);
    if (!e) return false;
    if (e->kind == Kind::process) return process(e->key) != nullptr;
    if (e->kind == Kind::stream) return aggregates_.count(e->owner) || (entry(e->owner) && device(*entry(e->owner)));
    return device(*e) != nullptr;
}

// Lists the server indices behind an object: sinks 3 and 1 with source 2 give 1, 3, kPulseNoIndex,
// 2. Both parts are sorted, so the order in which the server lists its devices makes no
// difference, and without the mark sink 1 with source 2 would look like sinks 1 and 2. Taps,
// aggregates, processes and devices that are gone give an empty list.
std::vector<std::uint32_t> PulseObjectModel::serverIndices(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    std::vector<std::uint32_t> indices;
    if (object == kAudioObjectSystemObject) {
        if (address.mSelector != kAudioHardwarePropertyDevices) return indices;
        // Sinks and sources count apart: each kind has its own indices.
        for (const PulseDevice& d : state_.sinks) indices.push_back(d.index);
        std::sort(indices.begin(), indices.end());
        indices.push_back(kPulseNoIndex);
        const auto sources = indices.size();
        for (const PulseDevice& d : state_.sources) {
            if (!d.isMonitor()) indices.push_back(d.index);
        }
        std::sort(indices.begin() + static_cast<std::ptrdiff_t>(sources), indices.end());
        return indices;
    }
    const Entry* e = entry(object);
    if (!e) return indices;
    if (const PulseDevice* d = device(*e)) indices.push_back(d->index);
    return indices;
}

const PulseDevice* PulseObjectModel::mutableSource(AudioObjectID object) const {
    const Entry* e = entry(object);
    return e && e->kind == Kind::source ? device(*e) : nullptr;
}

// Muting a present microphone is the one change accepted. While disconnected the snapshot is
// empty, so no source qualifies.
bool PulseObjectModel::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioDevicePropertyMute && address.mScope == kInput && mutableSource(object);
}

// ---------------------------------------------------------------------------------------
// Property answers

OSStatus PulseObjectModel::lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::optional<std::uint32_t> qualifier, PropertyValue& value) const {
    // The connection is tested first, so without a server even the system object and the taps,
    // which are kept, answer kAudioHardwareNotRunningError.
    if (!connected_) return kAudioHardwareNotRunningError;
    if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
    if (object == kAudioObjectSystemObject) return lookupSystem(address.mSelector, value);
    // Taps and aggregates have no entry in entries_, so their own maps must be asked before an id
    // missing there is called a bad object.
    if (auto it = taps_.find(object); it != taps_.end()) return lookupTap(it->second, address.mSelector, value);
    if (auto it = aggregates_.find(object); it != aggregates_.end()) {
        return lookupAggregate(object, it->second, address, value);
    }
    const Entry* e = entry(object);
    if (!e) return kAudioHardwareBadObjectError;
    switch (e->kind) {
    case Kind::sink:
    case Kind::source:
        if (const PulseDevice* d = device(*e)) return lookupDevice(*d, address, qualifier, value);
        // A device that has gone still answers one question, whether it is alive, with 0, so a
        // holder of the old id can learn what happened. Everything else fails as a bad object.
        if (address.mSelector != kAudioDevicePropertyDeviceIsAlive) return kAudioHardwareBadObjectError;
        value.u32(0);
        return kAudioHardwareNoError;
    case Kind::stream: return lookupStream(*e, address.mSelector, value);
    case Kind::process:
        if (const PulseProcess* p = process(e->key)) return lookupProcess(*p, address, value);
        return kAudioHardwareBadObjectError;
    default: return kAudioHardwareBadObjectError;
    }
}

OSStatus PulseObjectModel::lookupSystem(AudioObjectPropertySelector selector, PropertyValue& value) const {
    if (selector == kAudioObjectPropertyClass) {
        value.u32(kAudioSystemObjectClassID);
    } else if (selector == kAudioHardwarePropertyDevices) {
        std::vector<AudioObjectID> ids;
        for (const PulseDevice& d : state_.sinks) ids.push_back(knownID(Kind::sink, d.name));
        for (const PulseDevice& d : state_.sources) {
            if (!d.isMonitor()) ids.push_back(knownID(Kind::source, d.name));
        }
        for (const auto& [id, aggregate] : aggregates_) ids.push_back(id);
        // The order follows the ids and not the server's list, so it stays put when the server
        // lists its devices differently.
        std::sort(ids.begin(), ids.end());
        value.ids(ids);
    } else if (selector == kAudioHardwarePropertyDefaultInputDevice) {
        const PulseDevice* d = state_.sourceNamed(state_.defaultSource);
        // The server may have a monitor as its default source. Monitors have no id, so that reads
        // as no default input.
        value.u32(d && !d->isMonitor() ? knownID(Kind::source, d->name) : kAudioObjectUnknown);
    } else if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
        const PulseDevice* d = state_.sinkNamed(state_.defaultSink);
        value.u32(d ? knownID(Kind::sink, d->name) : kAudioObjectUnknown);
    } else if (selector == kAudioHardwarePropertyProcessObjectList) {
        std::vector<AudioObjectID> ids;
        for (const PulseProcess& p : processes_) ids.push_back(processID(p));
        value.ids(ids);
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

OSStatus PulseObjectModel::lookupDevice(const PulseDevice& d, const AudioObjectPropertyAddress& address,
                                        std::optional<std::uint32_t> qualifier, PropertyValue& value) const {
    const AudioObjectPropertySelector sel = address.mSelector;
    const AudioObjectPropertyScope scope = address.mScope;
    // A sink plays (output scope), a source records (input scope).
    const AudioObjectPropertyScope own = d.isSink ? kOutput : kInput;
    if (sel == kAudioObjectPropertyClass) {
        value.u32(kAudioDeviceClassID);
    } else if (sel == kAudioObjectPropertyName) {
        value.string(d.description);
    } else if (sel == kAudioDevicePropertyDeviceUID) {
        value.string(d.name);
    } else if (sel == kAudioDevicePropertyDeviceIsAlive) {
        value.u32(1);
    } else if (sel == kAudioDevicePropertyDeviceIsRunningSomewhere) {
        value.u32(d.running ? 1 : 0);
    } else if (sel == kAudioDevicePropertyTransportType) {
        value.u32(transportOf(d));
    } else if (sel == kAudioDevicePropertyNominalSampleRate) {
        value.f64(d.rate);
    } else if (sel == kAudioDevicePropertyStreamConfiguration && (scope == kInput || scope == kOutput)) {
        streamLayout(value, scope == own ? d.channels : 0);
    } else if (sel == kAudioDevicePropertyStreams) {
        std::vector<AudioObjectID> ids;
        // Global and own scope name the one stream, the opposite scope gives an empty list. The
        // key must be built as setState() built it, or knownID() finds nothing.
        if (scope == kGlobal || scope == own) {
            ids.push_back(knownID(Kind::stream, (d.isSink ? "sink:" : "source:") + d.name, !d.isSink));
        }
        value.ids(ids);
    } else if (sel == kAudioDevicePropertyStreamFormat && scope == own) {
        value.format(floatStreamDescription(d.rate, d.channels));
    } else if (sel == kAudioDevicePropertyDataSource && scope == kOutput && d.isSink && d.activePort) {
        value.u32(portID(*d.activePort));
    } else if (sel == kAudioDevicePropertyDataSourceNameForIDCFString && scope == kOutput && d.isSink && !d.ports.empty()) {
        // Without a qualifier the answer is just that the value is a string. With one, it is
        // compared with portID() of the ports' names, the same function that made the data source
        // number above.
        value.kind = PropertyValue::Kind::string;
        if (qualifier) {
            auto port = std::find_if(d.ports.begin(), d.ports.end(), [&](const PulsePort& p) { return portID(p.name) == *qualifier; });
            if (port == d.ports.end()) return kAudioHardwareIllegalOperationError;
            value.text = port->description;
        }
    } else if (sel == kAudioDevicePropertyMute && scope == kInput && !d.isSink) {
        value.u32(d.muted ? 1 : 0);
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

OSStatus PulseObjectModel::lookupAggregate(AudioObjectID id, const Aggregate& a, const AudioObjectPropertyAddress& address,
                                           PropertyValue& value) const {
    const AudioObjectPropertySelector sel = address.mSelector;
    const AudioObjectPropertyScope scope = address.mScope;
    // Without a tap the aggregate has no channels, and so an empty configuration, no stream and no
    // stream format. With one, its channels are on the input side, although the main device is a
    // sink.
    const std::uint32_t channels = a.tap ? a.format.channels : 0;
    if (sel == kAudioObjectPropertyClass) {
        value.u32(kAudioAggregateDeviceClassID);
    } else if (sel == kAudioObjectPropertyName) {
        value.string(a.name);
    } else if (sel == kAudioDevicePropertyDeviceUID) {
        value.string(a.uid);
    } else if (sel == kAudioDevicePropertyDeviceIsAlive) {
        value.u32(1);
    } else if (sel == kAudioDevicePropertyDeviceIsRunningSomewhere) {
        value.u32(a.runningProcs > 0 ? 1 : 0);
    } else if (sel == kAudioDevicePropertyTransportType) {
        value.u32(kAudioDeviceTransportTypeAggregate);
    } else if (sel == kAudioDevicePropertyNominalSampleRate) {
        value.f64(a.format.rate);
    } else if (sel == kAudioDevicePropertyStreamConfiguration && (scope == kInput || scope == kOutput)) {
        streamLayout(value, scope == kInput ? channels : 0);
    } else if (sel == kAudioDevicePropertyStreams) {
        std::vector<AudioObjectID> ids;
        if (channels && scope != kOutput) ids.push_back(knownID(Kind::stream, "aggregate:" + std::to_string(id), true));
        value.ids(ids);
    } else if (sel == kAudioDevicePropertyStreamFormat && scope == kInput && channels) {
        value.format(floatStreamDescription(a.format.rate, channels));
    } else if (sel == kAudioAggregateDevicePropertyComposition) {
        value.kind = PropertyValue::Kind::dictionary;
        value.dictionary = a.composition;
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

// A stream stores no format; it is taken from the owner on each question. A device's stream
// therefore follows a rate change in a new snapshot, while an aggregate's keeps the rate set in
// addAggregate().
OSStatus PulseObjectModel::lookupStream(const Entry& e, AudioObjectPropertySelector selector, PropertyValue& value) const {
    std::optional<AudioStreamBasicDescription> format;
    if (auto it = aggregates_.find(e.owner); it != aggregates_.end()) {
        format = floatStreamDescription(it->second.format.rate, it->second.format.channels);
    } else if (const Entry* owner = entry(e.owner)) {
        if (const PulseDevice* d = device(*owner)) format = floatStreamDescription(d->rate, d->channels);
    }
    // The owner is gone. This also covers the stream of a removed aggregate, whose id stays in
    // entries_. The test comes before the selector, so not even the class is answered.
    if (!format) return kAudioHardwareBadObjectError;
    if (selector == kAudioObjectPropertyClass) {
        value.u32(kAudioStreamClassID);
    } else if (selector == kAudioStreamPropertyVirtualFormat) {
        value.format(*format);
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

OSStatus PulseObjectModel::lookupProcess(const PulseProcess& p, const AudioObjectPropertyAddress& address,
                                         PropertyValue& value) const {
    const AudioObjectPropertySelector sel = address.mSelector;
    if (sel == kAudioObjectPropertyClass) {
        value.u32(kAudioProcessClassID);
    } else if (sel == kAudioProcessPropertyPID && p.pid) {
        value.i32(*p.pid);
    } else if (sel == kAudioProcessPropertyPeerPID && p.peerPid) {
        value.i32(*p.peerPid);
    } else if (sel == kAudioProcessPropertyBundleID) {
        value.string(p.bundleID);
    } else if (sel == kAudioProcessPropertyExecutableName && !p.binary.empty()) {
        value.string(p.binary);
    } else if (sel == kAudioProcessPropertyIsRunningInput) {
        value.u32(p.runningInput ? 1 : 0);
    } else if (sel == kAudioProcessPropertyIsRunningOutput) {
        value.u32(p.runningOutput ? 1 : 0);
    } else if (sel == kAudioProcessPropertyDevices) {
        std::vector<AudioObjectID> ids;
        // Input scope lists the sources recorded from; every other scope, global included, lists
        // the sinks played to. An index not in the snapshot is left out.
        if (address.mScope == kInput) {
            for (std::uint32_t index : p.sources) {
                if (const PulseDevice* d = state_.source(index)) ids.push_back(knownID(Kind::source, d->name));
            }
        } else {
            for (std::uint32_t index : p.sinks) {
                if (const PulseDevice* d = state_.sink(index)) ids.push_back(knownID(Kind::sink, d->name));
            }
        }
        value.ids(ids);
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

OSStatus PulseObjectModel::lookupTap(const Tap& tap, AudioObjectPropertySelector selector, PropertyValue& value) const {
    if (selector == kAudioObjectPropertyClass) {
        value.u32(kAudioTapClassID);
    } else if (selector == kAudioObjectPropertyName) {
        value.string(tap.description.name);
    } else if (selector == kAudioTapPropertyUID) {
        value.string(tap.description.uuid);
    } else if (selector == kAudioTapPropertyFormat) {
        value.format(floatStreamDescription(tap.format.rate, tap.format.channels));
    } else if (selector == kAudioTapPropertyDescription) {
        value.kind = PropertyValue::Kind::tap;
        value.tap = tap.description;
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------------------
// Taps and aggregate devices

AudioObjectID PulseObjectModel::addTap(const TapDescription& description) {
    Tap tap;
    tap.description = description;
    if (tap.description.uuid.empty()) tap.description.uuid = newUUID();
    // What the read-back shows is what happens: the tap always mixes down, never mutes
    // the applications it hears and restores nothing.
    tap.description.isMixdown = true;
    tap.description.muteBehavior = TapMuteBehavior::unmuted;
    tap.description.isProcessRestoreEnabled = false;
    const PulseDevice* output = state_.sinkNamed(state_.defaultSink);
    // The rate is fixed when the tap is made and does not follow a later change of the default
    // output; without one it is 48000. addAggregate() puts its main device's rate in its own copy.
    tap.format.rate = output ? output->rate : static_cast<std::uint32_t>(kFallbackRate);
    tap.format.channels = description.isMono ? 1 : 2;
    // Taken from the counter that idFor() uses, so taps and devices do not share numbers and a
    // removed tap's number is not given out again.
    AudioObjectID id = nextID_++;
    taps_.emplace(id, std::move(tap));
    return id;
}

// Aggregates made with the tap keep its id and format; with the description gone,
// followedStreams() gives them no streams.
bool PulseObjectModel::removeTap(AudioObjectID tap) { return taps_.erase(tap) > 0; }

// All refusals come before an id is taken, so a refused description leaves no object behind and
// `device` stays kAudioObjectUnknown. The uid must differ from those of other aggregates and from
// the server's device names, monitors included, because lookupDevice() gives those names out as
// uids.
OSStatus PulseObjectModel::addAggregate(const AudioDictionary& description, AudioObjectID& device) {
    device = kAudioObjectUnknown;
    if (!connected_) return kAudioHardwareNotRunningError;
    if (!description.is_object()) return kAudioHardwareIllegalOperationError;
    Aggregate a;
    a.uid = textOf(description, "uid");
    a.name = textOf(description, "name");
    a.composition = description;
    bool taken = state_.sinkNamed(a.uid) || state_.sourceNamed(a.uid) ||
                 std::any_of(aggregates_.begin(), aggregates_.end(), [&](const auto& e) { return e.second.uid == a.uid; });
    if (a.uid.empty() || taken) return kAudioHardwareIllegalOperationError;
    // The main device is "master" if given, else the first of "subdevices"; further subdevices
    // matter just as part of the stored composition.
    a.mainDevice = textOf(description, "master");
    if (a.mainDevice.empty() && description.contains("subdevices") && description["subdevices"].is_array() &&
        !description["subdevices"].empty() && description["subdevices"][0].is_object()) {
        a.mainDevice = description["subdevices"][0].value("uid", "");
    }
    const PulseDevice* main = state_.sinkNamed(a.mainDevice);
    if (!main) {
        // Only an output device can carry a tap here; an input is refused as such.
        const PulseDevice* input = state_.sourceNamed(a.mainDevice);
        return input && !input->isMonitor() ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadDeviceError;
    }
    if (description.contains("taps")) {
        const AudioDictionary& taps = description["taps"];
        if (!taps.is_array() || taps.size() > 1) return kAudioHardwareIllegalOperationError;
        // Runs at most once, as longer lists were refused above; an empty list leaves an aggregate
        // without a tap, which plan() later refuses. The format is copied, so the aggregate keeps
        // it even if the tap is removed.
        for (const AudioDictionary& item : taps) {
            if (!item.is_object() || !item.contains("uid") || !item["uid"].is_string()) {
                return kAudioHardwareIllegalOperationError;
            }
            auto tap = std::find_if(taps_.begin(), taps_.end(),
                                    [&](const auto& t) { return t.second.description.uuid == item["uid"].get<std::string>(); });
            if (tap == taps_.end()) return kAudioHardwareBadObjectError;
            a.tap = tap->first;
            a.format = tap->second.format;
        }
    }
    // The aggregate runs at its main device's rate, as a clocked device does.
    a.format.rate = main->rate;
    device = nextID_++;
    idFor(Kind::stream, "aggregate:" + std::to_string(device), true, device);
    aggregates_.emplace(device, std::move(a));
    return kAudioHardwareNoError;
}

bool PulseObjectModel::removeAggregate(AudioObjectID device) { return aggregates_.erase(device) > 0; }

// Counts running procedures rather than keeping a flag, so each start needs its stop: after two
// starts and one stop the aggregate still runs. An unknown device is ignored, such as one removed
// before its procedures stopped.
void PulseObjectModel::setAggregateRunning(AudioObjectID device, bool running) {
    if (auto it = aggregates_.find(device); it != aggregates_.end()) it->second.runningProcs += running ? 1 : -1;
}

const PulseObjectModel::Aggregate* PulseObjectModel::aggregate(AudioObjectID device) const {
    auto it = aggregates_.find(device);
    return it == aggregates_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------
// I/O

OSStatus PulseObjectModel::plan(AudioObjectID deviceID, PulseIOPlan& plan) const {
    if (!connected_) return kAudioHardwareNotRunningError;
    if (const Aggregate* a = aggregate(deviceID)) {
        if (!a->tap) return kAudioHardwareUnsupportedOperationError;
        const PulseDevice* main = state_.sinkNamed(a->mainDevice);
        if (!main || main->monitorSourceName.empty()) return kAudioHardwareBadDeviceError;
        auto tap = taps_.find(a->tap);
        const TapDescription description = tap != taps_.end() ? tap->second.description : TapDescription{};
        plan.kind = PulseIOPlan::Kind::tap;
        plan.device = main->monitorSourceName;
        plan.format = a->format;
        plan.format.channelMap = tapChannelMap(*main, a->format.channels);
        // Everything is wanted in just one case: exclusive with nothing excluded, when the whole
        // monitor is recorded directly. Excluding a single process, or an inclusive list, even an
        // empty one, needs the streams picked one by one through follow().
        plan.selective = !(description.isExclusive && description.processes.empty() && description.bundleIDs.empty());
        plan.name = "Tolvek system audio";
        return kAudioHardwareNoError;
    }
    const Entry* e = entry(deviceID);
    const PulseDevice* d = e ? device(*e) : nullptr;
    if (!d) return kAudioHardwareBadDeviceError;
    plan.kind = d->isSink ? PulseIOPlan::Kind::play : PulseIOPlan::Kind::capture;
    plan.device = d->name;
    plan.format = {d->rate, d->channels, d->isSink ? playChannelMap(*d) : d->channelMap};
    plan.selective = false;
    plan.name = d->isSink ? "Tolvek playback" : "Tolvek microphone";
    return kAudioHardwareNoError;
}

// Picks the sink inputs for PulseIORun::follow() from the present snapshot, so it must be asked
// again when streams come, go or move to another sink. An aggregate without a tap, or whose tap or
// main device is gone, gives none.
std::vector<std::uint32_t> PulseObjectModel::followedStreams(AudioObjectID aggregateID) const {
    std::vector<std::uint32_t> indices;
    const Aggregate* a = aggregate(aggregateID);
    auto tap = a ? taps_.find(a->tap) : taps_.end();
    const PulseDevice* main = a ? state_.sinkNamed(a->mainDevice) : nullptr;
    if (tap == taps_.end() || !main) return indices;
    const TapDescription& description = tap->second.description;
    for (const PulseStream& stream : state_.sinkInputs) {
        if (stream.device != main->index) continue;
        // A stream with no known process stays unlisted: an inclusive tap leaves it out, an
        // exclusive one hears it.
        bool listed = false;
        if (const PulseProcess* p = process(processKeyOf(state_, stream))) {
            // An application is named by its own id or, lacking one, by its executable.
            listed = has(description.processes, processID(*p)) || (!p->bundleID.empty() && has(description.bundleIDs, p->bundleID)) ||
                     (!p->binary.empty() && has(description.bundleIDs, p->binary));
        }
        // An inclusive tap takes the listed streams, an exclusive one the others. For a listed
        // stream the first compares true != false and takes it; the second compares true != true
        // and leaves it out.
        if (listed != description.isExclusive) indices.push_back(stream.index);
    }
    return indices;
}

} // namespace tolvek::audio::pulse
