/*
 * Builds the simulated audio system from a scenario, shuts it down, and answers inspection and
 * listener calls. The constructor turns the scenario's devices and processes into objects with
 * distinct ids and its events into a timeline keyed by absolute tick. On virtual time no thread is
 * started; on real time a driver thread works through that timeline. The inspection and listener
 * calls take mutex_, which the driver thread holds while it works.
 */
#include "platform/audio/sim/SimObjects.h"

#include <algorithm>
#include <thread>

namespace tolvek::audio::sim {

// ---------------------------------------------------------------------------------------
// Construction

std::shared_ptr<SimAudioBackend> SimAudioBackend::create(SimScenario scenario, std::shared_ptr<ManualAudioClock> clock) {
    if (!clock) clock = std::make_shared<ManualAudioClock>();
    // Taken before clock is moved from in the call below. Both pointers refer to the same clock,
    // so ticks set through the manual one are what clock_ reports.
    auto base = std::static_pointer_cast<AudioClock>(clock);
    return std::make_shared<SimAudioBackend>(Passkey{}, std::move(scenario), base, std::move(clock));
}

std::shared_ptr<SimAudioBackend> SimAudioBackend::startRealTime(SimScenario scenario) {
    auto backend = std::make_shared<SimAudioBackend>(Passkey{}, std::move(scenario), std::make_shared<MonotonicAudioClock>(), nullptr);
    // The thread starts only after make_shared has returned, so it sees a finished object. It
    // holds a plain pointer because a shared one would keep the backend alive and its destructor,
    // which ends the thread, would never run.
    SimAudioBackend* self = backend.get();
    self->driver_ = std::thread([self] { self->driverLoop(); });
    return backend;
}

SimAudioBackend::SimAudioBackend(Passkey, SimScenario scenario, std::shared_ptr<AudioClock> clock,
                                 std::shared_ptr<ManualAudioClock> manualClock)
    : clock_(std::move(clock)), manualClock_(std::move(manualClock)), epoch_(clock_->nowTicks()), tapFormat_(scenario.tapFormat),
      microphonePermission_(scenario.microphonePermission), systemAudioPermission_(scenario.systemAudioPermission) {
    // Explicit ids first, so that assigned ones never collide with them.
    std::vector<AudioObjectID> taken;
    for (const SimDevice& d : scenario.devices) {
        if (d.id) taken.push_back(*d.id);
    }
    for (const SimProcess& p : scenario.processes) {
        if (p.id) taken.push_back(*p.id);
    }
    // Sorting puts equal ids side by side for the duplicate check and is also what binary_search
    // in nextFree relies on.
    std::sort(taken.begin(), taken.end());
    if (std::adjacent_find(taken.begin(), taken.end()) != taken.end()) {
        throw SimScenarioError("audio scenario: two objects share one id");
    }
    // nextID_ starts at 2, so with explicit ids 2, 3 and 5 the first calls return 4 and then 6.
    auto nextFree = [&] {
        while (std::binary_search(taken.begin(), taken.end(), nextID_)) ++nextID_;
        return nextID_++;
    };
    for (SimDevice& spec : scenario.devices) {
        auto device = std::make_unique<Device>();
        device->id = spec.id ? *spec.id : nextFree();
        device->present = spec.connected;
        // Moved only after the id and the connected flag have been read from spec.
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
    // Event times count from the epoch, so they become absolute ticks here. The multimap keeps
    // events with equal ticks in the order the scenario lists them.
    for (const SimEvent& event : scenario.events) events_.emplace(epoch_ + secondsToTicks(event.at), event);
    failures_ = std::move(scenario.failures);
}

SimAudioBackend::~SimAudioBackend() {
    {
        // stopping_ changes under the lock so that the driver cannot check it, miss the wake-up
        // and then sleep on. Clearing the session flags makes cycles still waiting on a client's
        // queue return without calling its block.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, proc] : procs_) {
            if (proc->session) proc->session->store(false);
        }
        listeners_.deactivateAll();
    }
    wake_.notify_all();
    // Joined after the lock is released, because driverLoop needs the mutex to see stopping_ and
    // leave. On virtual time driver_ was never started and is not joinable.
    if (driver_.joinable()) driver_.join();
}

// ---------------------------------------------------------------------------------------
// Inspection

AudioObjectID SimAudioBackend::deviceID(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        // The present flag is not consulted, so an unplugged device is still found by its uid.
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
        // Exited processes are passed over, so a later entry with the same pid can still match;
        // processObjectID makes no such distinction.
        if (p->spec.pid == pid && !p->exited) {
            return SimProcessInfo{p->spec.parent, p->spec.bundleId, p->spec.executable, p->spec.appName};
        }
    }
    return std::nullopt;
}

SimPlayedAudio SimAudioBackend::played(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        // Returns a copy made under the lock, as cycles finishing on client queues go on appending
        // to the original.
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
    return static_cast<std::size_t>(std::count_if(devices_.begin(), devices_.end(), [](const auto& d) { return d->aggregate; }));
}

// ---------------------------------------------------------------------------------------
// Listeners

OSStatus SimAudioBackend::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              dispatch::Executor& queue, PropertyListener listener, ListenerToken& token) {
    std::lock_guard lock(mutex_);
    token = 0;
    if (!listener) return kAudioHardwareIllegalOperationError;
    if (auto status = injectedFailure(SimFailure::Operation::listen, object, &address)) return *status;
    // Streams and taps are known as soon as they exist, whereas a device or process must also be
    // present: one that is found but absent turns the answer to false.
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

} // namespace tolvek::audio::sim
