/*
 * Presents a PulseAudio server as the object model of AudioBackend. A connection handler or a
 * caller asks for a reading, its answer replaces the model's state, and changeModel compares what
 * listeners would have read before and after to decide whom to notify. Property reads are answered
 * from the model under mutex_ alone, without asking the server. Calls that work on the server take
 * control_, then the connection's lock, then mutex_, in that order, and do not hold mutex_ while
 * they wait, because a reading needs it to finish.
 */
#include "platform/audio/pulse/PulseAudioBackend.h"

#include <pulse/introspect.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace tolvek::audio::pulse {

namespace {

// What one listener's property says at one moment. Two of these are compared member by member, so
// a changed status counts as a change just as a changed value does.
struct Answer {
    OSStatus status = kAudioHardwareNoError;
    PropertyValue value;
    std::vector<std::uint32_t> serverIndices;
    friend bool operator==(const Answer&, const Answer&) = default;
};

} // namespace

std::shared_ptr<PulseAudioBackend> PulseAudioBackend::connect(const PulseConnectOptions& options) {
    auto backend = std::make_shared<PulseAudioBackend>(Passkey{}, std::make_shared<PulseConnection>(options), options.timeoutSeconds);
    // The first reading fills the model, so a backend handed out already has a state to answer
    // from. Throwing here destroys the half-made one.
    if (!backend->refresh()) throw PulseConnectError("cannot read the sound server's devices");
    return backend;
}

PulseAudioBackend::PulseAudioBackend(Passkey, std::shared_ptr<PulseConnection> connection, double timeoutSeconds)
    : connection_(std::move(connection)), timeoutSeconds_(timeoutSeconds), alive_(std::make_shared<bool>(true)) {
    // Held so that the three handlers are put in place as one step with respect to the
    // connection's callbacks.
    PulseConnection::Lock lock(*connection_);
    connection_->setHandlers([this] { requestReading(); },
                             [this] {
                                 // Readings under way on the lost connection never answer.
                                 reading_ = false;
                                 // Were reading_ still set, later requests would only mark
                                 // readAgain_ and no new fetch would start after a reconnection.
                                 readAgain_ = false;
                                 std::lock_guard guard(mutex_);
                                 changeModel([&] { model_.setDisconnected(); });
                             },
                             [this] { requestReading(); });
}

PulseAudioBackend::~PulseAudioBackend() {
    // Waits for a start, stop or write in progress on another thread before anything is taken
    // down.
    std::lock_guard control(control_);
    {
        PulseConnection::Lock lock(*connection_);
        *alive_ = false;
        // The handlers capture this, so they go while the connection's lock keeps them from
        // running. Clearing alive_ does the same for a fetch that has yet to answer.
        connection_->setHandlers(nullptr, nullptr, nullptr);
        std::lock_guard guard(mutex_);
        for (auto& [id, proc] : procs_) proc.run.reset();
        // Calls already waiting on listener queues share the active flag and will do nothing when
        // they run.
        listeners_.deactivateAll();
    }
    // Done after the block above, because the lock taken there refers to the connection and must
    // be released first.
    connection_.reset();
}

// ---------------------------------------------------------------------------------------
// Readings of the server's state

template <class Change>
void PulseAudioBackend::changeModel(Change&& change) {
    // Takes one answer per listener in token order. The caller must hold mutex_ throughout, so
    // that no listener is added or removed between the two rounds and equal positions mean the
    // same listener.
    auto answers = [&] {
        std::vector<Answer> all;
        all.reserve(listeners_.entries().size());
        for (const auto& [token, listener] : listeners_.entries()) {
            Answer& a = all.emplace_back();
            a.status = model_.lookup(listener.object, listener.address, std::nullopt, a.value);
            // Kept beside the value so that a change in the server objects behind a property is
            // noticed even when its bytes stay equal.
            a.serverIndices = model_.serverIndices(listener.object, listener.address);
        }
        return all;
    };
    const std::vector<Answer> before = answers();
    change();
    const std::vector<Answer> after = answers();
    std::size_t i = 0;
    for (const auto& [token, listener] : listeners_.entries()) {
        // If a watched value goes from 0 to 1 the listener is queued once; if the change leaves it
        // at 0 nothing is queued. Since notify only queues, the listener does not run under mutex_
        // unless its queue runs work in place.
        if (!(before[i] == after[i])) listener.notify();
        ++i;
    }
}

// Returns the number of a reading that starts after this request, and so reflects what happened
// before it. With reading 4 under way the answer is 5, since 4 may have looked too early. Further
// requests during 4 also get 5 and share that one reading. Needs the connection's lock.
std::uint64_t PulseAudioBackend::requestReading() {
    if (reading_) {
        readAgain_ = true;
        return readingsStarted_ + 1;
    }
    reading_ = true;
    const std::uint64_t number = ++readingsStarted_;
    // The callback owns a copy of the alive_ pointer, so it can check the flag even after the
    // backend is destroyed, and touches this only if it is still true.
    connection_->fetchState([this, alive = alive_](std::optional<PulseServerState> state) {
        if (*alive) readingDone(std::move(state));
    });
    return number;
}

void PulseAudioBackend::readingDone(std::optional<PulseServerState> state) {
    reading_ = false;
    // Set even when no state came, so that a waiter stops waiting for this number instead of
    // sitting out the timeout.
    readingsDone_ = readingsStarted_;
    if (state) {
        std::lock_guard guard(mutex_);
        changeModel([&] {
            model_.setState(std::move(*state));
            // Runs after the new state is in the model, so the runs are matched against the
            // streams just read.
            followStreams();
        });
    }
    if (readAgain_) {
        readAgain_ = false;
        // Starts the reading promised to callers that asked while the last one was under way.
        requestReading();
    }
    // Wakes waitForReading so that it checks readingsDone_ again.
    connection_->signal();
}

// True only if the reading ended in time and the connection is still up. The caller holds the
// connection's lock but not mutex_, which readingDone takes before the waiter can be woken.
bool PulseAudioBackend::waitForReading(std::uint64_t number) {
    return connection_->waitFor([&] { return readingsDone_ >= number; }, timeoutSeconds_) && connection_->ready();
}

bool PulseAudioBackend::refresh() {
    // The loop thread delivers the answer, so waiting for it on that thread could not end well
    // before the timeout.
    if (connection_->inLoopThread()) return false;
    PulseConnection::Lock lock(*connection_);
    if (!connection_->ready()) return false;
    if (!waitForReading(requestReading())) return false;
    std::lock_guard guard(mutex_);
    // A reading that brought no state also counts as done, so the model has the last word on
    // whether there is anything to use.
    return model_.connected();
}

// Must be called with mutex_ held, as it walks procs_ and the model.
void PulseAudioBackend::followStreams() {
    for (auto& [id, proc] : procs_) {
        // A run whose pacing stream died (device or server gone) has nothing to mix into.
        if (proc.run && !proc.run->ended()) proc.run->follow(model_.followedStreams(proc.device));
    }
}

// ---------------------------------------------------------------------------------------
// Properties

bool PulseAudioBackend::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard guard(mutex_);
    PropertyValue value;
    // Does a full lookup and drops the value, so any failure, a lost server included, reads as a
    // missing property.
    return model_.lookup(object, address, std::nullopt, value) == kAudioHardwareNoError;
}

OSStatus PulseAudioBackend::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address, bool& settable) {
    std::lock_guard guard(mutex_);
    settable = false;
    PropertyValue value;
    // A property that cannot be read reports its own status here; success with settable false
    // means it exists but is fixed.
    if (OSStatus status = model_.lookup(object, address, std::nullopt, value)) return status;
    settable = model_.isPropertySettable(object, address);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioBackend::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& size) {
    std::lock_guard guard(mutex_);
    size = 0;
    PropertyValue value;
    if (OSStatus status = model_.lookup(object, address, std::nullopt, value)) return status;
    // Strings, dictionaries and tap descriptions have no byte size to report and are fetched
    // through their own getters.
    if (value.kind != PropertyValue::Kind::data) return kAudioHardwareBadPropertySizeError;
    size = static_cast<std::uint32_t>(value.bytes.size());
    return kAudioHardwareNoError;
}

OSStatus PulseAudioBackend::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& ioSize,
                                            void* data) {
    std::lock_guard guard(mutex_);
    PropertyValue value;
    if (OSStatus status = model_.lookup(object, address, std::nullopt, value)) {
        ioSize = 0;
        return status;
    }
    // copyTo sets ioSize to the bytes written. For a list of ids, 10 bytes of room yield 8, which
    // is two ids; for other data too little room is an error.
    return value.copyTo(ioSize, data);
}

OSStatus PulseAudioBackend::getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              std::optional<std::uint32_t> qualifier, std::optional<std::string>& text) {
    std::lock_guard guard(mutex_);
    text.reset();
    PropertyValue value;
    // The qualifier is passed on only here; the other getters look up without one.
    if (OSStatus status = model_.lookup(object, address, qualifier, value)) return status;
    if (value.kind != PropertyValue::Kind::string) return kAudioHardwareUnknownPropertyError;
    text = value.text;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioBackend::getPropertyDictionary(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                  std::optional<AudioDictionary>& dictionary) {
    std::lock_guard guard(mutex_);
    dictionary.reset();
    PropertyValue value;
    if (OSStatus status = model_.lookup(object, address, std::nullopt, value)) return status;
    if (value.kind != PropertyValue::Kind::dictionary) return kAudioHardwareUnknownPropertyError;
    dictionary = value.dictionary;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioBackend::getTapDescription(AudioObjectID tap, std::optional<TapDescription>& description) {
    std::lock_guard guard(mutex_);
    description.reset();
    PropertyValue value;
    AudioObjectPropertyAddress address{kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    if (OSStatus status = model_.lookup(tap, address, std::nullopt, value)) return status;
    if (value.kind != PropertyValue::Kind::tap) return kAudioHardwareUnknownPropertyError;
    description = value.tap;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioBackend::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                                            const void* data) {
    std::string source;
    {
        // Held only for the checks and the copy of the name. Keeping it during the wait below
        // would block a reading on the loop thread, which needs it.
        std::lock_guard guard(mutex_);
        PropertyValue value;
        if (OSStatus status = model_.lookup(object, address, std::nullopt, value)) return status;
        if (!model_.isPropertySettable(object, address)) return kAudioHardwareUnsupportedOperationError;
        source = model_.mutableSource(object)->name;
    }
    // Comes after the lookup, so an unknown or fixed property is reported as such even when the
    // size is wrong too.
    if (size != sizeof(std::uint32_t) || data == nullptr) return kAudioHardwareBadPropertySizeError;
    if (connection_->inLoopThread()) return kAudioHardwareIllegalOperationError;
    std::uint32_t muted;
    // Copied bytewise because the caller's pointer need not be aligned for a 32-bit read.
    std::memcpy(&muted, data, sizeof muted);

    std::lock_guard control(control_);
    PulseConnection::Lock lock(*connection_);
    if (!connection_->ready()) return kAudioHardwareNotRunningError;
    // Lives on this stack frame and is filled by the callback, which then signals the connection
    // so that waitFor checks done again.
    struct Result {
        PulseConnection* connection;
        bool done = false;
        bool success = false;
    } result{connection_.get()};
    // Any non-zero value mutes: 5 is sent as 1.
    pa_operation* op = pa_context_set_source_mute_by_name(
        connection_->context(), source.c_str(), muted != 0 ? 1 : 0,
        [](pa_context*, int success, void* data) {
            auto* r = static_cast<Result*>(data);
            r->done = true;
            r->success = success != 0;
            r->connection->signal();
        },
        &result);
    if (!op) return kAudioHardwareNotRunningError;
    bool answered = connection_->waitFor([&] { return result.done; }, timeoutSeconds_);
    if (!answered) pa_operation_cancel(op); // the callback must not outlive `result`
    pa_operation_unref(op);
    // With the connection still up the server was merely too slow; otherwise it is gone, and the
    // status says so.
    if (!answered) return connection_->ready() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
    if (!result.success) return kAudioHardwareUnspecifiedError;
    // Readers right after the write see the new value, and its listeners are told.
    waitForReading(requestReading());
    // The server has accepted the change, so a reading that comes late or fails does not turn the
    // write into an error.
    return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------------------
// Listeners

OSStatus PulseAudioBackend::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                dispatch::Executor& queue, PropertyListener listener, ListenerToken& token) {
    std::lock_guard guard(mutex_);
    token = 0;
    if (!listener) return kAudioHardwareIllegalOperationError;
    if (!model_.connected()) return kAudioHardwareNotRunningError;
    // Only the object is checked, not the property. A listener may wait on an address that has no
    // answer yet, and is told when one appears because the lookup status is compared too.
    if (!model_.knows(object)) return kAudioHardwareBadObjectError;
    // The table keeps the queue's address, so the queue must outlive the registration.
    token = listeners_.add(object, address, queue, std::move(listener));
    return kAudioHardwareNoError;
}

OSStatus PulseAudioBackend::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   ListenerToken token) {
    std::lock_guard guard(mutex_);
    return listeners_.remove(object, address, token);
}

// ---------------------------------------------------------------------------------------
// I/O procedures

OSStatus PulseAudioBackend::createIOProc(AudioObjectID device, dispatch::Executor& queue, IOBlock block, AudioDeviceIOProcID& procID) {
    std::lock_guard guard(mutex_);
    procID = 0;
    if (!block) return kAudioHardwareIllegalOperationError;
    PropertyValue value;
    AudioObjectPropertyAddress address{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    // Reading the object's class tests whether it exists. A server that is not running keeps its
    // own status, and any other failure is reported as a bad device.
    if (OSStatus status = model_.lookup(device, address, std::nullopt, value)) {
        return status == kAudioHardwareNotRunningError ? status : kAudioHardwareBadDeviceError;
    }
    std::uint32_t classID = 0;
    // An answer shorter than four bytes leaves the rest of classID zero instead of being read past
    // its end.
    std::memcpy(&classID, value.bytes.data(), std::min(value.bytes.size(), sizeof classID));
    if (classID != kAudioDeviceClassID && classID != kAudioAggregateDeviceClassID) return kAudioHardwareBadDeviceError;
    Proc proc;
    proc.device = device;
    // Stored as a bare pointer: the caller's queue must live until the procedure is destroyed.
    proc.queue = &queue;
    proc.block = std::make_shared<IOBlock>(std::move(block));
    procID = nextProcID_++;
    procs_.emplace(procID, std::move(proc));
    return kAudioHardwareNoError;
}

// The pointer is used after mutex_ is released. It stays good because the calls that erase
// procedures hold control_, as the callers of this one do. An id that belongs to another device
// gives null.
PulseAudioBackend::Proc* PulseAudioBackend::procOf(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard guard(mutex_);
    auto it = procs_.find(procID);
    return it == procs_.end() || it->second.device != device ? nullptr : &it->second;
}

void PulseAudioBackend::stopRun(Proc& proc) {
    if (!proc.run) return;
    std::lock_guard guard(mutex_);
    // The run ends and the model's flag drops within one change, so listeners on the running state
    // are told once. The caller holds control_ and the connection's lock.
    changeModel([&] {
        proc.run.reset();
        model_.setAggregateRunning(proc.device, false);
    });
}

template <class Action>
OSStatus PulseAudioBackend::withProc(AudioObjectID device, AudioDeviceIOProcID procID, Action&& action) {
    // Refused on the loop thread, because an action may wait for the server there and block the
    // thread that brings the answer.
    if (connection_->inLoopThread()) return kAudioHardwareIllegalOperationError;
    // Held for the whole action, so two starts or stops cannot interleave even while one of them
    // waits for the server.
    std::lock_guard control(control_);
    PulseConnection::Lock lock(*connection_);
    Proc* proc = procOf(device, procID);
    if (!proc) return kAudioHardwareIllegalOperationError;
    return action(*proc);
}

OSStatus PulseAudioBackend::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    return withProc(device, procID, [&](Proc& proc) {
        stopRun(proc);
        // Taken only now because stopRun locks mutex_ itself.
        std::lock_guard guard(mutex_);
        procs_.erase(procID);
        return kAudioHardwareNoError;
    });
}

OSStatus PulseAudioBackend::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    return withProc(device, procID, [&](Proc& proc) {
        // Starting a procedure that is already running succeeds and changes nothing.
        if (proc.run && !proc.run->ended()) return kAudioHardwareNoError;
        stopRun(proc); // a run whose device or server went away starts afresh
        PulseIOPlan plan;
        {
            std::lock_guard guard(mutex_);
            // The plan is a copy taken under mutex_, which is released before the run starts and
            // waits for the server.
            if (OSStatus status = model_.plan(device, plan)) return status;
        }
        auto run = std::make_unique<PulseIORun>(connection_, plan, *proc.queue, proc.block);
        // The run stays local until it has started. On failure it is destroyed here, and the
        // procedure is left without a run and the model unchanged.
        if (OSStatus status = run->start(timeoutSeconds_)) return status;
        std::lock_guard guard(mutex_);
        changeModel([&] {
            proc.run = std::move(run);
            model_.setAggregateRunning(device, true);
            // Hands over the streams already known; otherwise a selective run would mix nothing
            // until the next reading came in.
            if (plan.selective) proc.run->follow(model_.followedStreams(device));
        });
        return kAudioHardwareNoError;
    });
}

OSStatus PulseAudioBackend::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    return withProc(device, procID, [&](Proc& proc) {
        // Stopping a procedure that has no run succeeds, since stopRun returns at once.
        stopRun(proc);
        return kAudioHardwareNoError;
    });
}

// ---------------------------------------------------------------------------------------
// Taps and aggregate devices

OSStatus PulseAudioBackend::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
    std::lock_guard guard(mutex_);
    tap = kAudioObjectUnknown;
    // A tap lives only in the model; nothing is asked of the server until a device is started.
    if (!model_.connected()) return kAudioHardwareNotRunningError;
    tap = model_.addTap(description);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioBackend::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard guard(mutex_);
    return model_.removeTap(tap) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus PulseAudioBackend::createAggregateDevice(const AudioDictionary& description, AudioObjectID& device) {
    std::lock_guard guard(mutex_);
    OSStatus status = kAudioHardwareNoError;
    // The model decides whether the description is acceptable. Its status comes out through the
    // captured variable, because changeModel returns nothing.
    changeModel([&] { status = model_.addAggregate(description, device); });
    return status;
}

OSStatus PulseAudioBackend::destroyAggregateDevice(AudioObjectID device) {
    if (connection_->inLoopThread()) return kAudioHardwareIllegalOperationError;
    std::lock_guard control(control_);
    PulseConnection::Lock lock(*connection_);
    std::lock_guard guard(mutex_);
    // Checked before anything is erased, so the id of an ordinary device is refused and its
    // procedures stay.
    if (!model_.aggregate(device)) return kAudioHardwareBadDeviceError;
    changeModel([&] {
        // Erasing a procedure also destroys its run, which is why the connection's lock is held
        // here. This goes before the aggregate leaves the model, so no procedure is left naming a
        // device that is gone.
        std::erase_if(procs_, [&](const auto& entry) { return entry.second.device == device; });
        model_.removeAggregate(device);
    });
    return kAudioHardwareNoError;
}

CapturePermission PulseAudioBackend::capturePermission(CaptureKind) {
    std::lock_guard guard(mutex_);
    return model_.connected() ? CapturePermission::granted : CapturePermission::unknown;
}

} // namespace tolvek::audio::pulse
