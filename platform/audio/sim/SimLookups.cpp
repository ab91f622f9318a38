/*
 * Finds simulated audio objects, reads their properties into a Value, and decides whether a
 * configured failure replaces the answer. Searches run over the backend's vectors of devices,
 * streams, processes and taps, and lookup() asks them in turn for an object ID. A search also
 * returns objects whose present flag is cleared, so its user tests that flag. Failure rules are
 * matched outside lookup(), and matching can use them up. Running-state changes are found by
 * comparing snapshots taken before and after a change.
 */
#include "platform/audio/sim/SimObjects.h"

#include <algorithm>

namespace tolvek::audio::sim {

// ---------------------------------------------------------------------------------------
// Lookups (mutex_ held)

namespace {
// Linear search in vector order, so the first of several matches wins. The result points at the
// object owned by the unique_ptr, not into the vector, so it stays valid when the vector grows and
// ends only with that entry. Null means no match.
template <class T, class Match>
T* firstOf(const std::vector<std::unique_ptr<T>>& items, Match match) {
    for (const auto& item : items) {
        if (match(*item)) return item.get();
    }
    return nullptr;
}
} // namespace

SimAudioBackend::Device* SimAudioBackend::findDevice(AudioObjectID id) {
    return firstOf(devices_, [&](const Device& d) { return d.id == id; });
}

const SimAudioBackend::Device* SimAudioBackend::findDevice(AudioObjectID id) const {
    return firstOf(devices_, [&](const Device& d) { return d.id == id; });
}

// Returns the first device with the UID, present or not, so a caller that needs a live device
// tests present as well.
SimAudioBackend::Device* SimAudioBackend::deviceByUid(const std::string& uid) {
    return firstOf(devices_, [&](const Device& d) { return d.spec.uid == uid; });
}

SimAudioBackend::Process* SimAudioBackend::findProcess(AudioObjectID id) {
    return firstOf(processes_, [&](const Process& p) { return p.id == id; });
}

SimAudioBackend::Process* SimAudioBackend::processByPid(std::int32_t pid) {
    return firstOf(processes_, [&](const Process& p) { return p.spec.pid == pid; });
}

SimAudioBackend::Tap* SimAudioBackend::findTap(AudioObjectID id) {
    return firstOf(taps_, [&](const Tap& t) { return t.id == id; });
}

const SimAudioBackend::Stream* SimAudioBackend::findStream(AudioObjectID id) const {
    return firstOf(streams_, [&](const Stream& st) { return st.id == id; });
}

AudioObjectID SimAudioBackend::allocateID() { return nextID_++; }

// newID is asked once per stream, inputs before outputs. Streams are appended to the device's ID
// lists and to streams_ without clearing either, so a second call for the same device would add a
// second set.
void SimAudioBackend::makeStreamObjects(Device& device, const std::function<AudioObjectID()>& newID) {
    // One stream object per buffer, so stream and buffer indices agree.
    for (bool input : {true, false}) {
        const auto& entries = input ? device.spec.inputStreams : device.spec.outputStreams;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            for (std::uint32_t b = 0; b < entries[e].bufferCount(); ++b) {
                // The entry index is stored, not the buffer index: entries with buffer counts 1
                // and 2 give three streams with entry 0, 1 and 1. lookup() indexes the formats
                // with it, so streams of one entry share a format.
                auto stream = std::make_unique<Stream>(Stream{newID(), device.id, input, e});
                (input ? device.inputStreamIDs : device.outputStreamIDs).push_back(stream->id);
                streams_.push_back(std::move(stream));
            }
        }
    }
}

std::vector<AudioObjectID> SimAudioBackend::presentDeviceIDs() const {
    std::vector<AudioObjectID> ids;
    for (const auto& d : devices_) {
        if (d->present) ids.push_back(d->id);
    }
    return ids;
}

// The first input entry decides, then the first output entry; further entries are not considered.
// A device with no streams at all still yields a rate, 48000.
double SimAudioBackend::nominalRate(const Device& device) const {
    if (!device.spec.inputStreams.empty()) return device.spec.inputStreams.front().sampleRate;
    if (!device.spec.outputStreams.empty()) return device.spec.outputStreams.front().sampleRate;
    return 48000.0;
}

std::vector<SimStreamFormat> SimAudioBackend::streamFormats(const Device& device, bool input) const {
    return input ? device.spec.inputStreams : device.spec.outputStreams;
}

// Two independent sources count: a started IOProc on this device, or a present process whose spec
// says it plays output and names the device's UID. The device's own present flag is not consulted;
// lookup() and runningState() test it before calling.
bool SimAudioBackend::isRunningSomewhere(const Device& device) const {
    for (const auto& [id, proc] : procs_) {
        if (proc->device == device.id && proc->running) return true;
    }
    for (const auto& p : processes_) {
        if (!p->present || !p->spec.runningOutput) continue;
        for (const std::string& uid : p->spec.outputDevices) {
            if (uid == device.spec.uid) return true;
        }
    }
    return false;
}

AudioObjectID SimAudioBackend::firstDeviceWith(bool input, AudioObjectID except) const {
    for (const auto& d : devices_) {
        if (!d->present || d->aggregate || d->id == except) continue;
        if (!(input ? d->spec.inputStreams : d->spec.outputStreams).empty()) return d->id;
    }
    return kAudioObjectUnknown;
}

// The first kind of object that knows the ID gives the final answer: a selector it does not
// support is an unknown property, while an ID found nowhere is a bad object. Use value only after
// kAudioHardwareNoError, because the data source name branch sets its kind before it can fail.
OSStatus SimAudioBackend::lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::optional<std::uint32_t> qualifier, Value& value) {
    const AudioObjectPropertySelector sel = address.mSelector;
    const AudioObjectPropertyScope scope = address.mScope;
    if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;

    if (object == kAudioObjectSystemObject) {
        if (sel == kAudioObjectPropertyClass) {
            value.u32(kAudioSystemObjectClassID);
        } else if (sel == kAudioHardwarePropertyDevices) {
            value.ids(presentDeviceIDs());
        } else if (sel == kAudioHardwarePropertyDefaultInputDevice) {
            value.u32(defaultInput_);
        } else if (sel == kAudioHardwarePropertyDefaultOutputDevice) {
            value.u32(defaultOutput_);
        } else if (sel == kAudioHardwarePropertyProcessObjectList) {
            std::vector<AudioObjectID> ids;
            for (const auto& p : processes_) {
                if (p->present) ids.push_back(p->id);
            }
            value.ids(ids);
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
        return kAudioHardwareNoError;
    }

    if (Device* d = findDevice(object)) {
        // An absent device still answers the is-alive property with 0, so a client holding its ID
        // can tell that it is gone; other selectors get a bad-object error.
        if (!d->present) {
            if (sel != kAudioDevicePropertyDeviceIsAlive) return kAudioHardwareBadObjectError;
            value.u32(0);
            return kAudioHardwareNoError;
        }
        const bool directional = scope == kInput || scope == kOutput;
        const bool input = scope == kInput;
        if (sel == kAudioObjectPropertyClass) {
            value.u32(d->aggregate ? kAudioAggregateDeviceClassID : kAudioDeviceClassID);
        } else if (sel == kAudioObjectPropertyName) {
            value.string(d->spec.name);
        } else if (sel == kAudioDevicePropertyDeviceUID) {
            value.string(d->spec.uid);
        } else if (sel == kAudioDevicePropertyDeviceIsAlive) {
            value.u32(1);
        } else if (sel == kAudioDevicePropertyTransportType) {
            value.u32(d->aggregate ? kAudioDeviceTransportTypeAggregate : d->spec.transport);
        } else if (sel == kAudioDevicePropertyDeviceIsRunningSomewhere) {
            value.u32(isRunningSomewhere(*d) ? 1 : 0);
        } else if (sel == kAudioDevicePropertyNominalSampleRate) {
            value.f64(nominalRate(*d));
        } else if (sel == kAudioDevicePropertyStreamConfiguration && directional) {
            auto formats = streamFormats(*d, input);
            // count() sums bufferCount() over the same formats the loop walks, which keeps index
            // inside the list. An interleaved entry with 2 channels and one buffer gives one
            // buffer of 2 channels; a non-interleaved entry gives buffers of 1 channel each.
            std::uint32_t count = CycleBuffers::count(formats);
            AudioBufferListStorage list(count);
            std::uint32_t index = 0;
            for (const SimStreamFormat& f : formats) {
                for (std::uint32_t b = 0; b < f.bufferCount(); ++b) {
                    list.get()->mBuffers[index++].mNumberChannels = f.interleaved ? f.channels : 1;
                }
            }
            value.bufferList(list);
        } else if (sel == kAudioDevicePropertyStreams) {
            std::vector<AudioObjectID> ids;
            // The tests exclude the opposite direction rather than ask for a match, so global
            // scope yields both directions, inputs first.
            if (scope != kOutput) ids.insert(ids.end(), d->inputStreamIDs.begin(), d->inputStreamIDs.end());
            if (scope != kInput) ids.insert(ids.end(), d->outputStreamIDs.begin(), d->outputStreamIDs.end());
            value.ids(ids);
        } else if (sel == kAudioDevicePropertyStreamFormat && directional) {
            auto formats = streamFormats(*d, input);
            if (formats.empty()) return kAudioHardwareUnknownPropertyError;
            value.format(formats.front().description());
        } else if (sel == kAudioDevicePropertyDataSource && scope == kOutput && !d->spec.dataSources.empty()) {
            // Without an explicit selection the first listed source counts as current; the
            // condition above guarantees that there is one.
            value.u32(d->spec.dataSource.value_or(d->spec.dataSources.front().id));
        } else if (sel == kAudioDevicePropertyDataSourceNameForIDCFString && scope == kOutput && !d->spec.dataSources.empty()) {
            // The kind is set before the qualifier is examined, so hasProperty(), which passes
            // none, still finds the property. A qualifier that is given must be the ID of a listed
            // source.
            value.kind = Value::Kind::string;
            if (qualifier) {
                auto it = std::find_if(d->spec.dataSources.begin(), d->spec.dataSources.end(),
                                       [&](const SimDataSource& s) { return s.id == *qualifier; });
                if (it == d->spec.dataSources.end()) return kAudioHardwareIllegalOperationError;
                value.text = it->name;
            }
        } else if (sel == kAudioDevicePropertyMute && scope == kInput && d->spec.mute) {
            value.u32(d->spec.mute->muted ? 1 : 0);
        } else if (sel == kAudioAggregateDevicePropertyComposition && d->aggregate) {
            value.kind = Value::Kind::dictionary;
            value.dictionary = d->composition;
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
        return kAudioHardwareNoError;
    }

    if (const Stream* s = findStream(object)) {
        const Device* d = findDevice(s->device);
        if (!d || !d->present) return kAudioHardwareBadObjectError;
        if (sel == kAudioObjectPropertyClass) {
            value.u32(kAudioStreamClassID);
        } else if (sel == kAudioStreamPropertyVirtualFormat) {
            // Reading through the device's spec, not through a copy kept in the stream, lets
            // sample-rate changes show up here.
            value.format(streamFormats(*d, s->input)[s->entry].description());
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
        return kAudioHardwareNoError;
    }

    if (Process* p = findProcess(object)) {
        if (!p->present) return kAudioHardwareBadObjectError;
        if (sel == kAudioObjectPropertyClass) {
            value.u32(kAudioProcessClassID);
        } else if (sel == kAudioProcessPropertyPID) {
            // A declared pid hides spec.pid: with pid 50 and declaredPid 70 this reports 70, while
            // processByPid() still finds the process under 50.
            value.i32(p->spec.declaredPid.value_or(p->spec.pid));
        } else if (sel == kAudioProcessPropertyPeerPID && p->spec.peerPid) {
            value.i32(p->spec.pid);
        } else if (sel == kAudioProcessPropertyBundleID) {
            value.string(p->spec.bundleId);
        } else if (sel == kAudioProcessPropertyExecutableName && !p->spec.declaredExecutable.value_or(p->spec.executable).empty()) {
            // A declared name takes precedence over spec.executable even when it is empty, and an
            // empty result makes the property unknown instead of returning an empty string.
            value.string(p->spec.declaredExecutable.value_or(p->spec.executable));
        } else if (sel == kAudioProcessPropertyIsRunningInput) {
            value.u32(p->spec.runningInput ? 1 : 0);
        } else if (sel == kAudioProcessPropertyIsRunningOutput) {
            value.u32(p->spec.runningOutput ? 1 : 0);
        } else if (sel == kAudioProcessPropertyDevices) {
            std::vector<AudioObjectID> ids;
            for (const std::string& uid : p->spec.outputDevices) {
                const Device* d = deviceByUid(uid);
                if (d && d->present) ids.push_back(d->id);
            }
            value.ids(ids);
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
        return kAudioHardwareNoError;
    }

    if (Tap* t = findTap(object)) {
        if (sel == kAudioObjectPropertyClass) {
            value.u32(kAudioTapClassID);
        } else if (sel == kAudioObjectPropertyName) {
            value.string(t->description.name);
        } else if (sel == kAudioTapPropertyUID) {
            value.string(t->description.uuid);
        } else if (sel == kAudioTapPropertyFormat) {
            value.format(t->format.description());
        } else if (sel == kAudioTapPropertyDescription) {
            value.kind = Value::Kind::tap;
            value.tap = t->description;
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
        return kAudioHardwareNoError;
    }
    return kAudioHardwareBadObjectError;
}

// Device and process rules hold a UID or pid, not an object ID, so they are resolved again at each
// call and match nothing while no such object exists.
bool SimAudioBackend::targets(const SimFailure& failure, AudioObjectID object) const {
    switch (failure.target) {
    case SimFailure::Target::any: return true;
    case SimFailure::Target::system: return object == kAudioObjectSystemObject;
    case SimFailure::Target::device:
        for (const auto& d : devices_) {
            if (d->spec.uid == failure.device) return d->id == object;
        }
        return false;
    case SimFailure::Target::process:
        for (const auto& p : processes_) {
            if (p->spec.pid == failure.pid) return p->id == object;
        }
        return false;
    case SimFailure::Target::tap: return std::any_of(taps_.begin(), taps_.end(), [&](const auto& t) { return t->id == object; });
    case SimFailure::Target::aggregate: {
        const Device* d = findDevice(object);
        return d && d->aggregate;
    }
    }
    return false;
}

// The first rule that fits is applied and later ones stay untouched. A selector or scope the rule
// leaves unset matches any address, and without an address neither is compared. nullopt means that
// no rule matched and the call goes on as usual.
std::optional<OSStatus> SimAudioBackend::injectedFailure(SimFailure::Operation operation, AudioObjectID object,
                                                         const AudioObjectPropertyAddress* address) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->operation != operation || !targets(*it, object)) continue;
        if (address && it->selector && *it->selector != address->mSelector) continue;
        if (address && it->scope && *it->scope != address->mScope) continue;
        OSStatus status = it->status;
        if (operation == SimFailure::Operation::listChange) {
            // A list change is not reported as an error; it waits here for the next
            // getPropertyData() on the same object and address. The address is dereferenced, so
            // this operation needs a non-null one.
            pendingListChanges_.push_back({object, *address, it->grow});
            status = kAudioHardwareNoError;
        }
        // A rule without a count stays in force. A count of 2 drops to 1 at the first match and
        // the rule is erased at the second. Erasing invalidates the iterator, hence the earlier
        // copy of status and the return right after.
        if (it->count && --*it->count <= 0) failures_.erase(it);
        return status;
    }
    return std::nullopt;
}

std::optional<OSStatus> SimAudioBackend::valueFailure(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    // A matching value rule returns before read rules are examined, so one call does not spend the
    // counts of both.
    if (auto status = injectedFailure(SimFailure::Operation::value, object, &address)) return status;
    return injectedFailure(SimFailure::Operation::read, object, &address);
}

// ---------------------------------------------------------------------------------------
// Notifications (mutex_ held)

void SimAudioBackend::notify(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    for (const auto& [token, listener] : listeners_.entries()) {
        const AudioObjectPropertyAddress& a = listener.address;
        // Scope is compared exactly: a listener registered for global scope does not hear an
        // input-scope change.
        if (listener.object != object || a.mSelector != selector || a.mScope != scope ||
            a.mElement != kAudioObjectPropertyElementMain) {
            continue;
        }
        listener.notify();
    }
}

SimAudioBackend::RunningState SimAudioBackend::runningState() const {
    RunningState state;
    for (const auto& d : devices_) {
        if (d->present && isRunningSomewhere(*d)) state.insert(d->id);
    }
    return state;
}

// Needs a runningState() taken before the change, under the same lock if the difference is to be
// this change alone. A device is notified when it is in just one of the two snapshots. One that
// was running and became absent has dropped out of the second, so it is notified too, provided its
// entry is still in devices_.
void SimAudioBackend::notifyRunningChange(const RunningState& before) {
    RunningState after = runningState();
    for (const auto& d : devices_) {
        if (before.count(d->id) != after.count(d->id)) notify(d->id, kAudioDevicePropertyDeviceIsRunningSomewhere);
    }
}

} // namespace tolvek::audio::sim
