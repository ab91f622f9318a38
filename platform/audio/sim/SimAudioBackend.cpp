#include "platform/audio/sim/SimAudioBackend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tolvek::audio::sim {

namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;

std::uint64_t secondsToTicks(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1e9)); }

// Host ticks taken by `frames` frames at `rate`.
std::uint64_t framesToTicks(std::uint64_t frames, double rate) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate));
}

// Sample data of one cycle: a buffer list and the memory its buffers point into.
struct CycleBuffers {
    AudioBufferListStorage list;
    std::vector<std::unique_ptr<std::byte[]>> memory;

    CycleBuffers(const std::vector<SimStreamFormat>& formats, std::uint32_t frames) : list(count(formats)) {
        std::uint32_t index = 0;
        for (const SimStreamFormat& f : formats) {
            for (std::uint32_t b = 0; b < f.bufferCount(); ++b, ++index) {
                std::uint32_t channels = f.interleaved ? f.channels : 1;
                std::uint32_t bytes = frames * channels * f.bytesPerSample();
                memory.push_back(std::make_unique<std::byte[]>(bytes));
                AudioBuffer& buffer = list.get()->mBuffers[index];
                buffer.mNumberChannels = channels;
                buffer.mDataByteSize = bytes;
                buffer.mData = memory.back().get();
            }
        }
    }

    static std::uint32_t count(const std::vector<SimStreamFormat>& formats) {
        std::uint32_t n = 0;
        for (const SimStreamFormat& f : formats) n += f.bufferCount();
        return n;
    }
};

void writeSample(const SimStreamFormat& format, std::byte* at, float value) {
    if (format.sample == SimStreamFormat::Sample::float32) {
        std::memcpy(at, &value, sizeof value);
    } else {
        float clamped = std::clamp(value, -1.0f, 1.0f);
        auto integer = static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
        std::memcpy(at, &integer, sizeof integer);
    }
}

float readSample(const SimStreamFormat& format, const std::byte* at) {
    if (format.sample == SimStreamFormat::Sample::float32) {
        float value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    std::int16_t integer;
    std::memcpy(&integer, at, sizeof integer);
    return static_cast<float>(integer) / 32767.0f;
}

// Fills the buffers of one stream entry, starting at buffer `first`, with a signal made of
// one sample per frame (the same on every channel).
template <class SampleAt>
void fillEntry(AudioBufferList& list, std::uint32_t first, const SimStreamFormat& format, std::uint32_t frames,
               SampleAt sampleAt) {
    std::uint32_t bytes = format.bytesPerSample();
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        float value = sampleAt(frame);
        if (format.interleaved) {
            auto* data = static_cast<std::byte*>(list.mBuffers[first].mData);
            for (std::uint32_t c = 0; c < format.channels; ++c) {
                writeSample(format, data + (static_cast<std::size_t>(frame) * format.channels + c) * bytes, value);
            }
        } else {
            for (std::uint32_t c = 0; c < format.channels; ++c) {
                auto* data = static_cast<std::byte*>(list.mBuffers[first + c].mData);
                writeSample(format, data + static_cast<std::size_t>(frame) * bytes, value);
            }
        }
    }
}

std::string tapUUID(std::uint64_t number) {
    char text[40];
    std::snprintf(text, sizeof text, "5A4D0000-0000-4000-8000-%012llX", static_cast<unsigned long long>(number));
    return text;
}

} // namespace

struct SimAudioBackend::Stream {
    AudioObjectID id = 0;
    AudioObjectID device = 0;
    bool input = true;
    std::size_t entry = 0; // index into the device's stream formats of that direction
};

struct SimAudioBackend::Device {
    AudioObjectID id = 0;
    SimDevice spec; // stream rates follow sample-rate changes
    bool present = true;
    bool aggregate = false;
    AudioDictionary composition;
    AudioObjectID mainDevice = 0;
    AudioObjectID tap = 0;
    std::optional<std::size_t> tapEntry; // input entry that carries the tap
    std::vector<AudioObjectID> inputStreamIDs;
    std::vector<AudioObjectID> outputStreamIDs;
    SimPlayedAudio played;
};

struct SimAudioBackend::Process {
    AudioObjectID id = 0;
    SimProcess spec;
    bool present = true; // in the process object list
    bool exited = false; // gone from the process table as well
};

struct SimAudioBackend::Tap {
    AudioObjectID id = 0;
    TapDescription description;
    SimStreamFormat format;
};

struct SimAudioBackend::IOProc {
    AudioDeviceIOProcID id = 0;
    AudioObjectID device = 0;
    dispatch::Executor* queue = nullptr;
    std::shared_ptr<IOBlock> block;
    bool running = false;
    bool silent = false;
    // Cleared at stop: cycles queued for a finished run see it and do nothing.
    std::shared_ptr<std::atomic<bool>> session;
    std::uint64_t runStart = 0;   // host tick of the first frame since the last (re)start
    std::uint64_t framesDone = 0; // frames delivered since runStart
    std::int64_t frameCursor = 0; // frame index of the signal timeline
    std::uint64_t nextDue = 0;    // when the next cycle is complete
};

struct SimAudioBackend::PendingListChange {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    bool grow;
};

// ---------------------------------------------------------------------------------------
// Construction

std::shared_ptr<SimAudioBackend> SimAudioBackend::create(SimScenario scenario, std::shared_ptr<ManualAudioClock> clock) {
    if (!clock) clock = std::make_shared<ManualAudioClock>();
    auto base = std::static_pointer_cast<AudioClock>(clock);
    return std::make_shared<SimAudioBackend>(Passkey{}, std::move(scenario), base, std::move(clock));
}

std::shared_ptr<SimAudioBackend> SimAudioBackend::startRealTime(SimScenario scenario) {
    auto backend = std::make_shared<SimAudioBackend>(Passkey{}, std::move(scenario),
                                                     std::make_shared<MonotonicAudioClock>(), nullptr);
    SimAudioBackend* self = backend.get();
    self->driver_ = std::thread([self] { self->driverLoop(); });
    return backend;
}

SimAudioBackend::SimAudioBackend(Passkey, SimScenario scenario, std::shared_ptr<AudioClock> clock,
                                 std::shared_ptr<ManualAudioClock> manualClock)
    : clock_(std::move(clock)), manualClock_(std::move(manualClock)), epoch_(clock_->nowTicks()),
      tapFormat_(scenario.tapFormat), microphonePermission_(scenario.microphonePermission),
      systemAudioPermission_(scenario.systemAudioPermission) {
    // Explicit ids first, so that assigned ones never collide with them.
    std::vector<AudioObjectID> taken;
    for (const SimDevice& d : scenario.devices) {
        if (d.id) taken.push_back(*d.id);
    }
    for (const SimProcess& p : scenario.processes) {
        if (p.id) taken.push_back(*p.id);
    }
    std::sort(taken.begin(), taken.end());
    if (std::adjacent_find(taken.begin(), taken.end()) != taken.end()) {
        throw SimScenarioError("audio scenario: two objects share one id");
    }
    auto nextFree = [&] {
        while (std::binary_search(taken.begin(), taken.end(), nextID_)) ++nextID_;
        return nextID_++;
    };
    for (SimDevice& spec : scenario.devices) {
        auto device = std::make_unique<Device>();
        device->id = spec.id ? *spec.id : nextFree();
        device->present = spec.connected;
        device->spec = std::move(spec);
        makeStreamObjects(*device, nextFree);
        devices_.push_back(std::move(device));
    }
    for (SimProcess& spec : scenario.processes) {
        auto process = std::make_unique<Process>();
        process->id = spec.id ? *spec.id : nextFree();
        process->present = spec.audioObject;
        process->spec = std::move(spec);
        processes_.push_back(std::move(process));
    }
    // Later objects (taps, aggregates) continue after every id in use.
    if (!taken.empty()) nextID_ = std::max(nextID_, taken.back() + 1);
    if (scenario.defaultInput) defaultInput_ = deviceByUid(*scenario.defaultInput)->id;
    if (scenario.defaultOutput) defaultOutput_ = deviceByUid(*scenario.defaultOutput)->id;
    for (const SimEvent& event : scenario.events) events_.emplace(epoch_ + secondsToTicks(event.at), event);
    failures_ = std::move(scenario.failures);
}

SimAudioBackend::~SimAudioBackend() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, proc] : procs_) {
            if (proc->session) proc->session->store(false);
        }
        listeners_.deactivateAll();
    }
    wake_.notify_all();
    if (driver_.joinable()) driver_.join();
}

// ---------------------------------------------------------------------------------------
// Lookups (mutex_ held)

namespace {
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

void SimAudioBackend::makeStreamObjects(Device& device, const std::function<AudioObjectID()>& newID) {
    // One stream object per buffer, so stream and buffer indices agree.
    for (bool input : {true, false}) {
        const auto& entries = input ? device.spec.inputStreams : device.spec.outputStreams;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            for (std::uint32_t b = 0; b < entries[e].bufferCount(); ++b) {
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

double SimAudioBackend::nominalRate(const Device& device) const {
    if (!device.spec.inputStreams.empty()) return device.spec.inputStreams.front().sampleRate;
    if (!device.spec.outputStreams.empty()) return device.spec.outputStreams.front().sampleRate;
    return 48000.0;
}

std::vector<SimStreamFormat> SimAudioBackend::streamFormats(const Device& device, bool input) const {
    return input ? device.spec.inputStreams : device.spec.outputStreams;
}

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
            if (scope != kOutput) ids.insert(ids.end(), d->inputStreamIDs.begin(), d->inputStreamIDs.end());
            if (scope != kInput) ids.insert(ids.end(), d->outputStreamIDs.begin(), d->outputStreamIDs.end());
            value.ids(ids);
        } else if (sel == kAudioDevicePropertyStreamFormat && directional) {
            auto formats = streamFormats(*d, input);
            if (formats.empty()) return kAudioHardwareUnknownPropertyError;
            value.format(formats.front().description());
        } else if (sel == kAudioDevicePropertyDataSource && scope == kOutput && !d->spec.dataSources.empty()) {
            value.u32(d->spec.dataSource.value_or(d->spec.dataSources.front().id));
        } else if (sel == kAudioDevicePropertyDataSourceNameForIDCFString && scope == kOutput &&
                   !d->spec.dataSources.empty()) {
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
            value.i32(p->spec.declaredPid.value_or(p->spec.pid));
        } else if (sel == kAudioProcessPropertyPeerPID && p->spec.peerPid) {
            value.i32(p->spec.pid);
        } else if (sel == kAudioProcessPropertyBundleID) {
            value.string(p->spec.bundleId);
        } else if (sel == kAudioProcessPropertyExecutableName &&
                   !p->spec.declaredExecutable.value_or(p->spec.executable).empty()) {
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
    case SimFailure::Target::tap:
        return std::any_of(taps_.begin(), taps_.end(), [&](const auto& t) { return t->id == object; });
    case SimFailure::Target::aggregate: {
        const Device* d = findDevice(object);
        return d && d->aggregate;
    }
    }
    return false;
}

std::optional<OSStatus> SimAudioBackend::injectedFailure(SimFailure::Operation operation, AudioObjectID object,
                                                         const AudioObjectPropertyAddress* address) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->operation != operation || !targets(*it, object)) continue;
        if (address && it->selector && *it->selector != address->mSelector) continue;
        if (address && it->scope && *it->scope != address->mScope) continue;
        OSStatus status = it->status;
        if (operation == SimFailure::Operation::listChange) {
            pendingListChanges_.push_back({object, *address, it->grow});
            status = kAudioHardwareNoError;
        }
        if (it->count && --*it->count <= 0) failures_.erase(it);
        return status;
    }
    return std::nullopt;
}

std::optional<OSStatus> SimAudioBackend::valueFailure(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    if (auto status = injectedFailure(SimFailure::Operation::value, object, &address)) return status;
    return injectedFailure(SimFailure::Operation::read, object, &address);
}

// ---------------------------------------------------------------------------------------
// Notifications (mutex_ held)

void SimAudioBackend::notify(AudioObjectID object, AudioObjectPropertySelector selector,
                             AudioObjectPropertyScope scope) {
    for (const auto& [token, listener] : listeners_.entries()) {
        const AudioObjectPropertyAddress& a = listener.address;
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

void SimAudioBackend::notifyRunningChange(const RunningState& before) {
    RunningState after = runningState();
    for (const auto& d : devices_) {
        if (before.count(d->id) != after.count(d->id)) notify(d->id, kAudioDevicePropertyDeviceIsRunningSomewhere);
    }
}

// ---------------------------------------------------------------------------------------
// Scripted changes

void SimAudioBackend::stopProcsOf(AudioObjectID device) {
    for (auto& [id, proc] : procs_) {
        const Device* d = findDevice(proc->device);
        bool onIt = proc->device == device || (d && d->aggregate && d->mainDevice == device);
        // Cycles captured before the device went away are still delivered.
        if (onIt) proc->running = false;
    }
}

void SimAudioBackend::applyEvent(const SimEvent& e) {
    RunningState before = runningState();

    switch (e.kind) {
    case SimEvent::Kind::unplug: {
        Device* d = deviceByUid(e.device);
        if (!d || !d->present || d->aggregate) break;
        d->present = false;
        stopProcsOf(d->id);
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        notify(d->id, kAudioDevicePropertyDeviceIsAlive);
        if (defaultInput_ == d->id) {
            defaultInput_ = firstDeviceWith(true, d->id);
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
        }
        if (defaultOutput_ == d->id) {
            defaultOutput_ = firstDeviceWith(false, d->id);
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
        }
        break;
    }
    case SimEvent::Kind::replug: {
        Device* d = deviceByUid(e.device);
        if (!d || d->present) break;
        d->present = true;
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        notify(d->id, kAudioDevicePropertyDeviceIsAlive);
        break;
    }
    case SimEvent::Kind::defaultInput:
    case SimEvent::Kind::defaultOutput: {
        bool input = e.kind == SimEvent::Kind::defaultInput;
        AudioObjectID id = kAudioObjectUnknown;
        if (!e.device.empty()) {
            Device* d = deviceByUid(e.device);
            if (!d) break;
            id = d->id;
        }
        AudioObjectID& current = input ? defaultInput_ : defaultOutput_;
        if (current == id) break;
        current = id;
        notify(kAudioObjectSystemObject,
               input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice);
        break;
    }
    case SimEvent::Kind::dataSource: {
        Device* d = deviceByUid(e.device);
        if (!d || d->spec.dataSource == e.dataSource) break;
        d->spec.dataSource = e.dataSource;
        if (d->present) notify(d->id, kAudioDevicePropertyDataSource, kOutput);
        break;
    }
    case SimEvent::Kind::sampleRate: {
        Device* d = deviceByUid(e.device);
        if (!d) break;
        std::vector<Device*> affected{d};
        for (auto& other : devices_) {
            if (other->aggregate && other->mainDevice == d->id) affected.push_back(other.get());
        }
        for (Device* a : affected) {
            for (auto& s : a->spec.inputStreams) s.sampleRate = e.sampleRate;
            for (auto& s : a->spec.outputStreams) s.sampleRate = e.sampleRate;
            // Running procedures continue at the new rate from the next cycle on.
            for (auto& [id, proc] : procs_) {
                if (proc->device != a->id || !proc->running) continue;
                std::uint64_t now = clock_->nowTicks();
                proc->runStart = now;
                proc->framesDone = 0;
                proc->frameCursor = static_cast<std::int64_t>(std::llround((now - epoch_) * 1e-9 * e.sampleRate));
                proc->nextDue = now + framesToTicks(a->spec.ioFrames, e.sampleRate);
            }
            if (!a->present) continue;
            notify(a->id, kAudioDevicePropertyNominalSampleRate);
            notify(a->id, kAudioDevicePropertyStreamFormat, kInput);
            notify(a->id, kAudioDevicePropertyStreamFormat, kOutput);
            for (AudioObjectID s : a->inputStreamIDs) notify(s, kAudioStreamPropertyVirtualFormat);
            for (AudioObjectID s : a->outputStreamIDs) notify(s, kAudioStreamPropertyVirtualFormat);
        }
        break;
    }
    case SimEvent::Kind::mute: {
        Device* d = deviceByUid(e.device);
        if (!d || !d->spec.mute || d->spec.mute->muted == e.value) break;
        d->spec.mute->muted = e.value;
        if (d->present) notify(d->id, kAudioDevicePropertyMute, kInput);
        break;
    }
    case SimEvent::Kind::processStart:
    case SimEvent::Kind::processExit: {
        Process* p = processByPid(e.pid);
        bool start = e.kind == SimEvent::Kind::processStart;
        if (!p || p->present == start) break;
        p->present = start;
        p->exited = !start;
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        break;
    }
    case SimEvent::Kind::runningInput:
    case SimEvent::Kind::runningOutput: {
        Process* p = processByPid(e.pid);
        if (!p) break;
        bool& flag = e.kind == SimEvent::Kind::runningInput ? p->spec.runningInput : p->spec.runningOutput;
        if (flag == e.value) break;
        flag = e.value;
        if (p->present) {
            notify(p->id, e.kind == SimEvent::Kind::runningInput ? kAudioProcessPropertyIsRunningInput
                                                                 : kAudioProcessPropertyIsRunningOutput);
        }
        break;
    }
    }
    notifyRunningChange(before);
    wake_.notify_all();
}

namespace {
SimEvent deviceEvent(SimEvent::Kind kind, const std::string& uid) {
    SimEvent e;
    e.kind = kind;
    e.device = uid;
    return e;
}
SimEvent processEvent(SimEvent::Kind kind, std::int32_t pid, bool value = false) {
    SimEvent e;
    e.kind = kind;
    e.pid = pid;
    e.value = value;
    return e;
}
} // namespace

void SimAudioBackend::unplug(const std::string& uid) {
    std::lock_guard lock(mutex_);
    applyEvent(deviceEvent(SimEvent::Kind::unplug, uid));
}

void SimAudioBackend::replug(const std::string& uid) {
    std::lock_guard lock(mutex_);
    applyEvent(deviceEvent(SimEvent::Kind::replug, uid));
}

void SimAudioBackend::setDefaultInput(const std::string& uid) {
    std::lock_guard lock(mutex_);
    if (!uid.empty() && !deviceByUid(uid)) throw std::invalid_argument("no simulated device " + uid);
    applyEvent(deviceEvent(SimEvent::Kind::defaultInput, uid));
}

void SimAudioBackend::setDefaultOutput(const std::string& uid) {
    std::lock_guard lock(mutex_);
    if (!uid.empty() && !deviceByUid(uid)) throw std::invalid_argument("no simulated device " + uid);
    applyEvent(deviceEvent(SimEvent::Kind::defaultOutput, uid));
}

void SimAudioBackend::setDataSource(const std::string& uid, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    SimEvent e = deviceEvent(SimEvent::Kind::dataSource, uid);
    e.dataSource = id;
    applyEvent(e);
}

void SimAudioBackend::setSampleRate(const std::string& uid, double rate) {
    if (!(rate > 0)) throw std::invalid_argument("sample rate must be above 0");
    std::lock_guard lock(mutex_);
    SimEvent e = deviceEvent(SimEvent::Kind::sampleRate, uid);
    e.sampleRate = rate;
    applyEvent(e);
}

void SimAudioBackend::setMute(const std::string& uid, bool muted) {
    std::lock_guard lock(mutex_);
    SimEvent e = deviceEvent(SimEvent::Kind::mute, uid);
    e.value = muted;
    applyEvent(e);
}

void SimAudioBackend::startProcess(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    applyEvent(processEvent(SimEvent::Kind::processStart, pid));
}

void SimAudioBackend::exitProcess(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    applyEvent(processEvent(SimEvent::Kind::processExit, pid));
}

void SimAudioBackend::setRunningInput(std::int32_t pid, bool running) {
    std::lock_guard lock(mutex_);
    applyEvent(processEvent(SimEvent::Kind::runningInput, pid, running));
}

void SimAudioBackend::setRunningOutput(std::int32_t pid, bool running) {
    std::lock_guard lock(mutex_);
    applyEvent(processEvent(SimEvent::Kind::runningOutput, pid, running));
}

void SimAudioBackend::addFailure(const SimFailure& failure) {
    std::lock_guard lock(mutex_);
    failures_.push_back(failure);
}

void SimAudioBackend::setCapturePermission(CaptureKind kind, CapturePermission permission) {
    std::lock_guard lock(mutex_);
    (kind == CaptureKind::microphone ? microphonePermission_ : systemAudioPermission_) = permission;
}

CapturePermission SimAudioBackend::capturePermission(CaptureKind kind) {
    std::lock_guard lock(mutex_);
    return kind == CaptureKind::microphone ? microphonePermission_ : systemAudioPermission_;
}

// ---------------------------------------------------------------------------------------
// Inspection

AudioObjectID SimAudioBackend::deviceID(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        if (d->spec.uid == uid) return d->id;
    }
    return kAudioObjectUnknown;
}

AudioObjectID SimAudioBackend::processObjectID(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : processes_) {
        if (p->spec.pid == pid) return p->id;
    }
    return kAudioObjectUnknown;
}

std::optional<SimProcessInfo> SimAudioBackend::processInfo(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : processes_) {
        if (p->spec.pid == pid && !p->exited) {
            return SimProcessInfo{p->spec.parent, p->spec.bundleId, p->spec.executable, p->spec.appName};
        }
    }
    return std::nullopt;
}

SimPlayedAudio SimAudioBackend::played(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        if (d->spec.uid == uid) return d->played;
    }
    return {};
}

std::size_t SimAudioBackend::listenerCount() const {
    std::lock_guard lock(mutex_);
    return listeners_.entries().size();
}

std::size_t SimAudioBackend::runningIOProcCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(procs_.begin(), procs_.end(), [](const auto& entry) { return entry.second->running; }));
}

std::size_t SimAudioBackend::tapCount() const {
    std::lock_guard lock(mutex_);
    return taps_.size();
}

std::size_t SimAudioBackend::aggregateCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(devices_.begin(), devices_.end(), [](const auto& d) { return d->aggregate; }));
}

// ---------------------------------------------------------------------------------------
// Properties

bool SimAudioBackend::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(mutex_);
    Value value;
    return lookup(object, address, std::nullopt, value) == kAudioHardwareNoError;
}

OSStatus SimAudioBackend::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             bool& settable) {
    std::lock_guard lock(mutex_);
    settable = false;
    Value value;
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    if (address.mSelector == kAudioDevicePropertyMute) {
        const Device* d = findDevice(object);
        settable = d && d->spec.mute && d->spec.mute->settable;
    }
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              std::uint32_t& size) {
    std::lock_guard lock(mutex_);
    size = 0;
    if (auto status = injectedFailure(SimFailure::Operation::size, object, &address)) return *status;
    if (auto status = injectedFailure(SimFailure::Operation::read, object, &address)) return *status;
    Value value;
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    if (value.kind != Value::Kind::data) return kAudioHardwareBadPropertySizeError;
    injectedFailure(SimFailure::Operation::listChange, object, &address);
    size = static_cast<std::uint32_t>(value.bytes.size());
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t& ioSize, void* data) {
    std::lock_guard lock(mutex_);
    std::uint32_t room = ioSize;
    ioSize = 0;
    if (auto status = valueFailure(object, address)) return *status;
    Value value;
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    if (value.kind != Value::Kind::data) return kAudioHardwareBadPropertySizeError;
    if (room > 0 && data == nullptr) return kAudioHardwareIllegalOperationError;
    auto pending = std::find_if(pendingListChanges_.begin(), pendingListChanges_.end(),
                                [&](const PendingListChange& p) { return p.object == object && p.address == address; });
    if (pending != pendingListChanges_.end()) {
        bool grow = pending->grow;
        pendingListChanges_.erase(pending);
        // The list changed since the size was asked: a grown list no longer fits, a shrunk
        // one has lost its last entry.
        if (grow) return kAudioHardwareBadPropertySizeError;
        if (value.isList && value.bytes.size() >= sizeof(AudioObjectID)) value.bytes.resize(value.bytes.size() - 4);
    }
    ioSize = room;
    return value.copyTo(ioSize, data);
}

OSStatus SimAudioBackend::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t size, const void* data) {
    std::lock_guard lock(mutex_);
    if (auto status = injectedFailure(SimFailure::Operation::write, object, &address)) return *status;
    Value value;
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    Device* d = findDevice(object);
    if (address.mSelector != kAudioDevicePropertyMute || !d || !d->spec.mute || !d->spec.mute->settable) {
        return kAudioHardwareUnsupportedOperationError;
    }
    if (size != sizeof(std::uint32_t) || data == nullptr) return kAudioHardwareBadPropertySizeError;
    std::uint32_t muted;
    std::memcpy(&muted, data, sizeof muted);
    if (d->spec.mute->muted != (muted != 0)) {
        d->spec.mute->muted = muted != 0;
        notify(d->id, kAudioDevicePropertyMute, kInput);
    }
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::optional<std::uint32_t> qualifier,
                                            std::optional<std::string>& text) {
    std::lock_guard lock(mutex_);
    text.reset();
    if (auto status = valueFailure(object, address)) return *status;
    Value value;
    if (OSStatus status = lookup(object, address, qualifier, value)) return status;
    if (value.kind != Value::Kind::string) return kAudioHardwareUnknownPropertyError;
    text = value.text;
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getPropertyDictionary(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                std::optional<AudioDictionary>& dictionary) {
    std::lock_guard lock(mutex_);
    dictionary.reset();
    if (auto status = valueFailure(object, address)) return *status;
    Value value;
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    if (value.kind != Value::Kind::dictionary) return kAudioHardwareUnknownPropertyError;
    dictionary = value.dictionary;
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getTapDescription(AudioObjectID tap, std::optional<TapDescription>& description) {
    std::lock_guard lock(mutex_);
    description.reset();
    AudioObjectPropertyAddress address{kAudioTapPropertyDescription, kGlobal, kAudioObjectPropertyElementMain};
    if (auto status = valueFailure(tap, address)) return *status;
    Value value;
    if (OSStatus status = lookup(tap, address, std::nullopt, value)) return status;
    if (value.kind != Value::Kind::tap) return kAudioHardwareUnknownPropertyError;
    description = value.tap;
    return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------------------
// Listeners

OSStatus SimAudioBackend::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              dispatch::Executor& queue, PropertyListener listener,
                                              ListenerToken& token) {
    std::lock_guard lock(mutex_);
    token = 0;
    if (!listener) return kAudioHardwareIllegalOperationError;
    if (auto status = injectedFailure(SimFailure::Operation::listen, object, &address)) return *status;
    bool known = object == kAudioObjectSystemObject || findStream(object) || findTap(object);
    if (const Device* d = findDevice(object)) known = d->present;
    if (Process* p = findProcess(object)) known = p->present;
    if (!known) return kAudioHardwareBadObjectError;
    token = listeners_.add(object, address, queue, std::move(listener));
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 ListenerToken token) {
    std::lock_guard lock(mutex_);
    return listeners_.remove(object, address, token);
}

// ---------------------------------------------------------------------------------------
// I/O

OSStatus SimAudioBackend::createIOProc(AudioObjectID device, dispatch::Executor& queue, IOBlock block,
                                       AudioDeviceIOProcID& procID) {
    std::lock_guard lock(mutex_);
    procID = 0;
    if (!block) return kAudioHardwareIllegalOperationError;
    if (auto status = injectedFailure(SimFailure::Operation::ioProcCreate, device, nullptr)) return *status;
    const Device* d = findDevice(device);
    if (!d || !d->present) return kAudioHardwareBadDeviceError;
    auto proc = std::make_shared<IOProc>();
    proc->id = nextProcID_++;
    proc->device = device;
    proc->queue = &queue;
    proc->block = std::make_shared<IOBlock>(std::move(block));
    procID = proc->id;
    procs_.emplace(proc->id, std::move(proc));
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    RunningState before = runningState();
    if (it->second->session) it->second->session->store(false);
    procs_.erase(it);
    notifyRunningChange(before);
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    Device* d = findDevice(device);
    if (!d || !d->present) return kAudioHardwareBadDeviceError;
    if (auto status = injectedFailure(SimFailure::Operation::deviceStart, device, nullptr)) return *status;
    IOProc& proc = *it->second;
    if (proc.running) return kAudioHardwareNoError;
    RunningState before = runningState();

    const double rate = nominalRate(*d);
    const std::uint64_t now = clock_->nowTicks();
    proc.running = true;
    proc.session = std::make_shared<std::atomic<bool>>(true);
    proc.runStart = now;
    proc.framesDone = 0;
    proc.frameCursor = static_cast<std::int64_t>(std::llround((now - epoch_) * 1e-9 * rate));
    proc.nextDue = now + framesToTicks(d->spec.ioFrames, rate);
    proc.silent = d->spec.signal.kind == SimSignal::Kind::none;
    if (d->aggregate && d->tap && injectedFailure(SimFailure::Operation::tapSilent, device, nullptr)) proc.silent = true;
    notifyRunningChange(before);
    wake_.notify_all();
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    if (it->second->session) it->second->session->store(false);
    if (!it->second->running) return kAudioHardwareNoError;
    RunningState before = runningState();
    it->second->running = false;
    notifyRunningChange(before);
    return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------------------
// Taps and aggregate devices

OSStatus SimAudioBackend::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
    std::lock_guard lock(mutex_);
    tap = kAudioObjectUnknown;
    if (auto status = injectedFailure(SimFailure::Operation::tapCreate, kAudioObjectUnknown, nullptr)) return *status;
    auto entry = std::make_unique<Tap>();
    entry->id = allocateID();
    entry->description = description;
    if (entry->description.uuid.empty()) entry->description.uuid = tapUUID(nextTapNumber_);
    ++nextTapNumber_;
    if (tapFormat_) {
        entry->format = *tapFormat_;
    } else {
        const Device* output = findDevice(defaultOutput_);
        entry->format.sampleRate = output ? nominalRate(*output) : 48000.0;
        entry->format.channels = description.isMono ? 1 : 2;
        entry->format.interleaved = true;
    }
    tap = entry->id;
    taps_.push_back(std::move(entry));
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return t->id == tap; });
    if (it == taps_.end()) return kAudioHardwareBadObjectError;
    taps_.erase(it);
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::createAggregateDevice(const AudioDictionary& description, AudioObjectID& device) {
    std::lock_guard lock(mutex_);
    device = kAudioObjectUnknown;
    if (auto status = injectedFailure(SimFailure::Operation::aggregateCreate, kAudioObjectUnknown, nullptr)) {
        return *status;
    }
    if (!description.is_object()) return kAudioHardwareIllegalOperationError;
    auto textOf = [&](const char* key) -> std::string {
        auto it = description.find(key);
        return it != description.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string uid = textOf("uid");
    if (uid.empty() || deviceByUid(uid)) return kAudioHardwareIllegalOperationError;
    std::string mainUid = textOf("master");
    if (mainUid.empty() && description.contains("subdevices") && description["subdevices"].is_array() &&
        !description["subdevices"].empty() && description["subdevices"][0].is_object()) {
        mainUid = description["subdevices"][0].value("uid", "");
    }
    Device* main = deviceByUid(mainUid);
    if (!main || !main->present || main->aggregate) return kAudioHardwareBadDeviceError;
    Tap* tap = nullptr;
    if (description.contains("taps")) {
        const AudioDictionary& taps = description["taps"];
        if (!taps.is_array() || taps.size() > 1) return kAudioHardwareIllegalOperationError;
        for (const AudioDictionary& entry : taps) {
            if (!entry.is_object() || !entry.contains("uid") || !entry["uid"].is_string()) {
                return kAudioHardwareIllegalOperationError;
            }
            for (auto& t : taps_) {
                if (t->description.uuid == entry["uid"].get<std::string>()) tap = t.get();
            }
            if (!tap) return kAudioHardwareBadObjectError;
        }
    }

    auto aggregate = std::make_unique<Device>();
    aggregate->id = allocateID();
    aggregate->aggregate = true;
    aggregate->composition = description;
    aggregate->mainDevice = main->id;
    aggregate->spec.uid = uid;
    aggregate->spec.name = textOf("name");
    aggregate->spec.transport = kAudioDeviceTransportTypeAggregate;
    aggregate->spec.ioFrames = main->spec.ioFrames;
    aggregate->spec.hostTimeOffset = main->spec.hostTimeOffset;
    aggregate->spec.signal = SimSignal{SimSignal::Kind::silence};
    aggregate->spec.inputStreams = main->spec.inputStreams;
    aggregate->spec.outputStreams = main->spec.outputStreams;
    if (tap) {
        // The aggregate resamples the tap to its own rate.
        SimStreamFormat format = tap->format;
        format.sampleRate = nominalRate(*main);
        aggregate->tap = tap->id;
        aggregate->tapEntry = aggregate->spec.inputStreams.size();
        aggregate->spec.inputStreams.push_back(format);
    }
    makeStreamObjects(*aggregate, [this] { return allocateID(); });
    device = aggregate->id;
    devices_.push_back(std::move(aggregate));
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::destroyAggregateDevice(AudioObjectID device) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const auto& d) { return d->id == device && d->aggregate; });
    if (it == devices_.end()) return kAudioHardwareBadDeviceError;
    RunningState before = runningState();
    for (auto p = procs_.begin(); p != procs_.end();) {
        if (p->second->device == device) {
            if (p->second->session) p->second->session->store(false);
            p = procs_.erase(p);
        } else {
            ++p;
        }
    }
    std::erase_if(streams_, [&](const auto& s) { return s->device == device; });
    devices_.erase(it);
    notifyRunningChange(before);
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------------------
// The timeline

std::optional<std::uint64_t> SimAudioBackend::nextDue() const {
    std::optional<std::uint64_t> due;
    if (!events_.empty()) due = events_.begin()->first;
    for (const auto& [id, proc] : procs_) {
        if (proc->running && !proc->silent && (!due || proc->nextDue < *due)) due = proc->nextDue;
    }
    return due;
}

void SimAudioBackend::runDue(std::uint64_t due) {
    // A cycle that ends when an event happens was captured before it.
    for (auto& [id, proc] : procs_) {
        if (proc->running && !proc->silent && proc->nextDue <= due) {
            runCycle(*proc);
            return;
        }
    }
    if (!events_.empty() && events_.begin()->first <= due) {
        SimEvent event = events_.begin()->second;
        events_.erase(events_.begin());
        applyEvent(event);
    }
}

void SimAudioBackend::runCycle(IOProc& proc) {
    Device* d = findDevice(proc.device);
    if (!d || !d->present) {
        proc.running = false;
        return;
    }
    const double rate = nominalRate(*d);
    const std::uint32_t frames = d->spec.ioFrames;
    const std::uint64_t cycleStart = proc.runStart + framesToTicks(proc.framesDone, rate);
    const std::uint64_t cycleEnd = proc.nextDue;
    const std::int64_t firstFrame = proc.frameCursor;

    auto input = std::make_shared<CycleBuffers>(d->spec.inputStreams, frames);
    auto output = std::make_shared<CycleBuffers>(d->spec.outputStreams, frames);
    const Device* source = d->aggregate ? findDevice(d->mainDevice) : d;
    const SimSignal signal = source ? source->spec.signal : SimSignal{SimSignal::Kind::silence};

    // What a tap hears: every process playing now, less those the tap leaves out.
    std::vector<SimSignal> tapSignals;
    if (const Tap* tap = d->tap ? findTap(d->tap) : nullptr) {
        const TapDescription& td = tap->description;
        for (const auto& p : processes_) {
            if (!p->present || !p->spec.runningOutput) continue;
            bool listed = std::find(td.processes.begin(), td.processes.end(), p->id) != td.processes.end() ||
                          (!p->spec.bundleId.empty() && std::find(td.bundleIDs.begin(), td.bundleIDs.end(),
                                                                  p->spec.bundleId) != td.bundleIDs.end());
            if (listed != td.isExclusive) tapSignals.push_back(p->spec.signal);
        }
    }

    std::uint32_t buffer = 0;
    for (std::size_t e = 0; e < d->spec.inputStreams.size(); ++e) {
        const SimStreamFormat& format = d->spec.inputStreams[e];
        if (d->tapEntry && *d->tapEntry == e) {
            fillEntry(*input->list.get(), buffer, format, frames, [&](std::uint32_t f) {
                float sum = 0;
                for (const SimSignal& s : tapSignals) sum += s.sample(firstFrame + f, rate);
                return sum;
            });
        } else {
            fillEntry(*input->list.get(), buffer, format, frames,
                      [&](std::uint32_t f) { return signal.sample(firstFrame + f, rate); });
        }
        buffer += format.bufferCount();
    }

    const auto offset = static_cast<std::int64_t>(std::llround(d->spec.hostTimeOffset * 1e9));
    AudioTimeStamp now{static_cast<double>(firstFrame + frames), cycleEnd,
                       kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid};
    AudioTimeStamp inputTime{static_cast<double>(firstFrame),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(
                                 0, static_cast<std::int64_t>(cycleStart) + offset)),
                             kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid};
    AudioTimeStamp outputTime{static_cast<double>(firstFrame + frames), cycleEnd + (cycleEnd - cycleStart),
                              kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid};

    proc.framesDone += frames;
    proc.frameCursor += frames;
    proc.nextDue = proc.runStart + framesToTicks(proc.framesDone + frames, rate);

    std::weak_ptr<SimAudioBackend> weakSelf = weak_from_this();
    proc.queue->async([session = proc.session, block = proc.block, input, output, now, inputTime, outputTime,
                       weakSelf, device = d->id, formats = d->spec.outputStreams, rate, frames] {
        if (!session->load()) return;
        (*block)(now, *input->list.get(), inputTime, *output->list.get(), outputTime);
        if (formats.empty()) return;
        auto self = weakSelf.lock();
        if (!self) return;
        // Keep what was played, as float frames across every output channel.
        std::uint32_t channels = 0;
        for (const SimStreamFormat& f : formats) channels += f.channels;
        std::vector<float> frame(static_cast<std::size_t>(frames) * channels);
        std::uint32_t buffer = 0;
        std::uint32_t channel = 0;
        const AudioBufferList& list = *output->list.get();
        for (const SimStreamFormat& f : formats) {
            std::uint32_t bytes = f.bytesPerSample();
            for (std::uint32_t i = 0; i < frames; ++i) {
                for (std::uint32_t c = 0; c < f.channels; ++c) {
                    const auto* data = static_cast<const std::byte*>(
                        list.mBuffers[buffer + (f.interleaved ? 0 : c)].mData);
                    std::size_t at = f.interleaved ? (static_cast<std::size_t>(i) * f.channels + c) * bytes
                                                   : static_cast<std::size_t>(i) * bytes;
                    frame[static_cast<std::size_t>(i) * channels + channel + c] = readSample(f, data + at);
                }
            }
            buffer += f.bufferCount();
            channel += f.channels;
        }
        std::lock_guard lock(self->mutex_);
        if (Device* target = self->findDevice(device)) {
            target->played.sampleRate = rate;
            target->played.channels = channels;
            target->played.samples.insert(target->played.samples.end(), frame.begin(), frame.end());
        }
    });
}

void SimAudioBackend::runUntil(std::uint64_t ticks) {
    if (!manualClock_) throw std::logic_error("runUntil needs a simulation on virtual time");
    for (;;) {
        std::lock_guard lock(mutex_);
        auto due = nextDue();
        if (!due || *due > ticks) break;
        manualClock_->setTicks(*due);
        runDue(*due);
    }
    manualClock_->setTicks(ticks);
}

void SimAudioBackend::advance(double seconds) { runUntil(nowTicks() + secondsToTicks(seconds)); }

void SimAudioBackend::driverLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto due = nextDue();
        std::uint64_t now = clock_->nowTicks();
        if (due && *due <= now) {
            runDue(*due);
            continue;
        }
        if (due) {
            wake_.wait_for(lock, std::chrono::nanoseconds(*due - now));
        } else {
            wake_.wait(lock);
        }
    }
}

} // namespace tolvek::audio::sim
