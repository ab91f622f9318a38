// Which microphone the recorder captures, and keeping it captured: the attach at setup,
// the refresh after a device went away, the automatic switch to a more preferred input
// that stayed plugged in, and the user's switch with its rollback. A microphone problem
// never ends the recording; it is reported as a non-fatal error.
#include "engine/Record/Recorder.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/AudioObjects.h"
#include "engine/Capture/MicrophoneAccess.h"
#include "engine/Devices.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace tolvek::engine {

namespace {

constexpr double accessTimeout = 60.0; // seconds

// Returns a copy, so the result outlives the list it was found in; a UID that is not listed gives
// none, which callers read as "not connected".
std::optional<InputDevice> deviceWithUID(const std::vector<InputDevice>& devices, const std::string& uid) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const InputDevice& d) { return d.uid == uid; });
    if (it == devices.end()) return std::nullopt;
    return *it;
}

std::optional<InputDevice> deviceWithID(const std::vector<InputDevice>& devices, std::uint32_t id) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const InputDevice& d) { return d.id == id; });
    if (it == devices.end()) return std::nullopt;
    return *it;
}

} // namespace

// A candidate is announced before its start is tried, so listeners also hear of devices that then
// fail. Because announce is called outside the try block, an exception from it leaves at once and
// no further candidate is tried.
Recorder::FirstAttachment Recorder::attachFirst(const std::vector<InputDevice>& candidates,
                                                const std::function<void(const InputDevice&)>& announce,
                                                const std::function<MicInput::Attachment(const InputDevice&)>& start) {
    assert(!candidates.empty());
    std::map<std::string, std::string> failures;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const InputDevice& candidate = candidates[i];
        announce(candidate);
        try {
            // The failures handed back are those of the candidates before this one. With A, B and
            // C, where A throws and B starts, the result holds B's attachment and A's message, and
            // C is never announced.
            return FirstAttachment{start(candidate), failures};
        } catch (const std::exception& error) {
            failures[candidate.uid] = error.what();
            // The bare throw keeps the type of the last candidate's exception; the messages of the
            // earlier ones go with the local map.
            if (i + 1 == candidates.size()) throw;
        }
    }
    // Reached only for an empty list in a build where the assert is compiled out.
    throw std::logic_error("no microphone candidate");
}

Recorder::MicStart Recorder::attachMic() {
    assertOnControlQueue();
    // The defaults ("none", no UID, "other", nothing skipped) are what the caller gets when access
    // is denied or no candidate starts.
    MicStart result;
    // Without a sound system nobody has denied anything: attaching fails with the reason.
    if (!audio::unavailableReason() && MicrophoneAccess::current(accessTimeout) == MicrophoneAccess::Decision::denied) {
        emitError("microphone access denied; recording the call only", false);
        return result;
    }
    try {
        std::vector<InputDevice> devices;
        std::vector<InputDevice> candidates;
        // One listing serves both the candidate order and the names of skipped inputs. Without
        // preferences it stays empty, a single selected input is tried, and the known inputs are
        // not seeded; considerAutomaticMicSwitch returns early in that case and never reads them.
        if (!options_.preferredInputUIDs.empty()) {
            devices = Devices::inputDevices();
            // Inputs present at setup count as known, so they cannot arm the automatic switch by
            // themselves. If A is preferred over B but fails to start here, B stays attached until
            // A is missing from a later listing and then comes back.
            seedAvailableInputsOnControlQueue(devices);
            const std::uint32_t defaultID = MicRefreshOperations::defaults().defaultInputDevice();
            candidates =
                InputDeviceSelection::orderedCandidates(options_.preferredInputUIDs, devices, deviceWithID(devices, defaultID));
        } else if (auto device = Devices::selectedInput({})) {
            candidates.push_back(*device);
        }
        // Thrown inside the try block so that having no input ends in the same non-fatal error as
        // a failed start.
        if (candidates.empty()) {
            throw AudioError("resolve microphone input device", audio::kAudioHardwareBadDeviceError);
        }

        // The recorder owns the MicInput, so callbacks holding it strongly would form a cycle and
        // neither would be destroyed. The refresh callback only queues work, while the audio
        // callback consumes the buffer on the thread that delivers it.
        std::weak_ptr<Recorder> weak = weak_from_this();
        micInput_ = std::make_unique<MicInput>(
            [weak](const std::string& reason) {
                if (auto self = weak.lock()) self->requestMicRefresh(reason);
            },
            [weak](const media::PcmBuffer& buffer, std::uint64_t hostTime) {
                if (auto self = weak.lock()) self->consumeMic(buffer, hostTime);
            },
            runtime_.mic);
        const FirstAttachment first = attachFirst(
            candidates,
            [this](const InputDevice& candidate) {
                protocol::MicAttachingEvent event;
                event.device = candidate.name;
                event.uid = candidate.uid;
                emit(event);
            },
            [this](const InputDevice& candidate) { return micInput_->start(candidate); });

        setMicAttachment(first.attachment);
        result.deviceName = first.attachment.deviceName;
        result.deviceUID = first.attachment.deviceUID;
        result.deviceTransport = AudioObjects::transportType(first.attachment.deviceID);
        const auto& preferred = options_.preferredInputUIDs;
        const auto attachedAt = std::find(preferred.begin(), preferred.end(), first.attachment.deviceUID);
        // Walks the preferences ranked above the attached device, or all of them when it is not a
        // preferred one. With A, B and C preferred, A unplugged, B throwing and C attached, A is
        // reported as "not_connected" without a name and B as "start_failed: " plus its message.
        for (auto it = preferred.begin(); it != attachedAt; ++it) {
            protocol::MicSkipped skipped;
            skipped.uid = *it;
            const auto listed = deviceWithUID(devices, *it);
            if (listed) skipped.name = listed->name;
            if (auto failure = first.failures.find(*it); failure != first.failures.end()) {
                skipped.reason = "start_failed: " + failure->second;
            } else {
                skipped.reason = listed ? "start_failed" : "not_connected";
            }
            result.skipped.push_back(std::move(skipped));
        }
        return result;
    } catch (const std::exception& error) {
        // The recording goes on without a microphone. When no candidate started there is no
        // attachment either, so later refreshes and switches return at their first check.
        if (micInput_) micInput_->stop();
        micInput_.reset();
        emitError(std::string("microphone capture unavailable: ") + error.what(), false);
        return result;
    }
}

void Recorder::seedAvailableInputsOnControlQueue(const std::vector<InputDevice>& devices) {
    assertOnControlQueue();
    for (const InputDevice& device : devices) knownAvailableInputUIDs_.insert(device.uid);
}

// Touches no recording state on the calling thread, so the capture side may call it directly.
// Stopping and rebuilding are checked when the queued work runs, so a stop that came in between
// wins; a request that meets either is dropped, not kept for later.
void Recorder::requestMicRefresh(const std::string& reason) {
    std::weak_ptr<Recorder> weak = weak_from_this();
    controlQueue_->async([weak, reason] {
        auto self = weak.lock();
        if (!self || self->stopping_ || self->micRebuilding_) return;
        self->micRebuilding_ = true;
        self->performMicRefreshOnControlQueue(reason);
        self->micRebuilding_ = false;
        // Comes after the refresh, so that priorities are compared with the microphone the refresh
        // left attached.
        self->considerAutomaticMicSwitch();
    });
}

void Recorder::setMicAttachment(std::optional<MicInput::Attachment> attachment) {
    assertOnControlQueue();
    currentMicAttachment_ = std::move(attachment);
    // The mark belongs to the previous attachment. Left set, it would make micCaptureLive report
    // the new capture as dead, and the next refresh would restart a working microphone.
    micUnlisted_ = false;
}

bool Recorder::micCaptureLive() const {
    if (micUnlisted_) return false;
    if (options_.micRefreshOperations.isCaptureLive) return options_.micRefreshOperations.isCaptureLive();
    return micInput_ && micInput_->isCaptureLive();
}

// Starts `device` with the replaceable start operation, else by switching the input.
// None with `failure` set when it failed; none with `failure` empty when the input is
// gone (the recording is ending).
std::optional<MicInput::Attachment> Recorder::startMic(const InputDevice& device, std::string& failure) {
    failure.clear();
    try {
        if (options_.micRefreshOperations.start) return options_.micRefreshOperations.start(device);
        if (!micInput_) return std::nullopt;
        return micInput_->switchDevice(device);
    } catch (const std::exception& error) {
        failure = error.what();
        return std::nullopt;
    }
}

void Recorder::deliverMicChanged(const std::string& reason, const MicInput::Attachment& attachment) const {
    protocol::MicChangedEvent event;
    event.reason = reason;
    event.micDevice = attachment.deviceName;
    event.micDeviceUid = attachment.deviceUID;
    event.micDeviceTransport = AudioObjects::transportType(attachment.deviceID);
    if (options_.micChangedSink) {
        options_.micChangedSink(event);
    } else {
        emit(event);
    }
}

std::optional<std::vector<InputDevice>> Recorder::refreshInputDevices() {
    try {
        std::vector<InputDevice> devices = options_.micRefreshOperations.inputDevices();
        // The mark is only set here, never cleared: when A is attached, a listing of just B sets
        // it and a following listing of A and B leaves it set. A listing that throws does not
        // change it.
        if (currentMicAttachment_ && !deviceWithUID(devices, currentMicAttachment_->deviceUID)) micUnlisted_ = true;
        return devices;
    } catch (const std::exception& error) {
        emitError(std::string("microphone device refresh failed: ") + error.what(), false);
        return std::nullopt;
    }
}

void Recorder::performMicRefreshOnControlQueue(const std::string& reason) {
    assertOnControlQueue();
    const MicRefreshOperations& operations = options_.micRefreshOperations;
    if (!currentMicAttachment_ || (!micInput_ && !operations.start)) return;
    const auto listed = refreshInputDevices();
    if (!listed) return;
    const std::vector<InputDevice>& devices = *listed;
    // Must follow refreshInputDevices, which may set the mark that micCaptureLive reads. A
    // microphone that is both live and listed is left alone, so repeated requests do not interrupt
    // it.
    if (micCaptureLive() && deviceWithUID(devices, currentMicAttachment_->deviceUID)) return;

    std::optional<InputDevice> defaultDevice;
    try {
        defaultDevice = deviceWithID(devices, operations.defaultInputDevice());
    } catch (const std::exception&) {
    }
    const std::vector<InputDevice> candidates =
        InputDeviceSelection::orderedCandidates(options_.preferredInputUIDs, devices, defaultDevice);
    // The old attachment is kept here and when every candidate fails, so the next request passes
    // the first check and tries again.
    if (candidates.empty()) {
        emitError("microphone fallback unavailable: no connected input", false);
        return;
    }
    std::string lastFailure;
    // The first candidate that starts wins, and the attached device can be among them for a fresh
    // start. If all fail, one error is emitted, carrying only the last message.
    for (const InputDevice& candidate : candidates) {
        std::string failure;
        if (auto attachment = startMic(candidate, failure)) {
            setMicAttachment(*attachment);
            deliverMicChanged(reason, *attachment);
            return;
        }
        if (failure.empty()) return; // the input is gone
        lastFailure = failure;
    }
    emitError("microphone fallback unavailable: " + lastFailure, false);
}

void Recorder::considerAutomaticMicSwitch() {
    assertOnControlQueue();
    // A pending switch is dropped as well when the current capture is not live, since replacing a
    // dead microphone is the refresh's work.
    if (!options_.autoSwitchInput || options_.preferredInputUIDs.empty() || !currentMicAttachment_ || !micCaptureLive()) {
        cancelAutomaticMicSwitch();
        return;
    }
    const auto devices = refreshInputDevices();
    if (!devices) {
        cancelAutomaticMicSwitch();
        return;
    }
    std::vector<InputDevice> newlyAvailable;
    std::set<std::string> listed;
    for (const InputDevice& device : *devices) {
        // New means absent from the previous set. With B known and A and B listed, A is new once;
        // the next identical listing finds nothing new.
        if (!knownAvailableInputUIDs_.count(device.uid)) newlyAvailable.push_back(device);
        listed.insert(device.uid);
    }
    // Replaced rather than extended, so an unplugged input is forgotten and counts as new on its
    // return.
    knownAvailableInputUIDs_ = listed;
    // Has to come before the return below: an unplugged target usually brings no new device with
    // it, and its timer would otherwise run on.
    if (autoSwitchTargetUID_ && !listed.count(*autoSwitchTargetUID_)) cancelAutomaticMicSwitch();
    if (newlyAvailable.empty()) return;
    if (auto better = InputDeviceSelection::higherPriorityDevice(currentMicAttachment_->deviceUID, options_.preferredInputUIDs,
                                                                 newlyAvailable)) {
        armAutomaticMicSwitch(better->uid);
    }
}

void Recorder::armAutomaticMicSwitch(const std::string& uid) {
    assertOnControlQueue();
    if (autoSwitchTargetUID_ == uid) return; // the running debounce goes on
    // Only one target is pending at a time; a different one starts the full debounce again.
    // Cancelling also clears the target, so the new one is stored afterwards.
    cancelAutomaticMicSwitch();
    autoSwitchTargetUID_ = uid;
    std::weak_ptr<Recorder> weak = weak_from_this();
    autoSwitchTimer_ = std::make_unique<dispatch::Timer>(*controlQueue_);
    // The UID is captured by value because the caller's device is gone by the time the timer
    // fires.
    autoSwitchTimer_->scheduleOnce(options_.autoSwitchDebounceS, [weak, uid] {
        if (auto self = weak.lock()) self->automaticSwitchFired(uid);
    });
}

void Recorder::cancelAutomaticMicSwitch() {
    assertOnControlQueue();
    if (autoSwitchTimer_) autoSwitchTimer_->cancel();
    autoSwitchTimer_.reset();
    autoSwitchTargetUID_.reset();
}

void Recorder::automaticSwitchFired(const std::string& uid) {
    assertOnControlQueue();
    // The timer may be destroyed from its own handler.
    autoSwitchTimer_.reset();
    autoSwitchTargetUID_.reset();
    // Things may have changed during the debounce, so everything is checked again before
    // switching.
    if (stopping_ || micRebuilding_ || !currentMicAttachment_) return;
    std::vector<InputDevice> devices;
    try {
        devices = options_.micRefreshOperations.inputDevices();
    } catch (const std::exception&) {
        return;
    }
    // Looks at the whole listing, not just new inputs. If the device chosen now is not the one the
    // timer was armed for, nothing is switched.
    auto better = InputDeviceSelection::higherPriorityDevice(currentMicAttachment_->deviceUID, options_.preferredInputUIDs, devices);
    if (!better || better->uid != uid) return;
    micRebuilding_ = true;
    performMicSwitchOnControlQueue(uid, "preferred_available");
    micRebuilding_ = false;
}

void Recorder::userSwitch(const std::string& uid) {
    assertOnControlQueue();
    // The user's choice overrides a pending automatic switch, even if the requested switch then
    // fails.
    cancelAutomaticMicSwitch();
    if (micRebuilding_) return;
    micRebuilding_ = true;
    performMicSwitchOnControlQueue(uid, "user");
    micRebuilding_ = false;
}

void Recorder::performMicSwitchOnControlQueue(const std::string& toUID, const std::string& reason) {
    assertOnControlQueue();
    const MicRefreshOperations& operations = options_.micRefreshOperations;
    if (!currentMicAttachment_ || (!micInput_ && !operations.start)) return;
    const auto listed = refreshInputDevices();
    if (!listed) return;
    const std::vector<InputDevice>& devices = *listed;
    const std::optional<InputDevice> target = deviceWithUID(devices, toUID);
    if (!target) {
        emitError("input not connected: " + toUID, false);
        return;
    }
    if (target->uid == currentMicAttachment_->deviceUID) return;
    // Placed after the checks, so a request for a missing or already attached input leaves the
    // microphone's health state untouched.
    resetMicHealth(uptime(), true);

    std::string failure;
    const std::optional<MicInput::Attachment> attachment = startMic(*target, failure);
    if (!attachment) {
        if (failure.empty()) return; // the input is gone
        // The attachment still names the old device, so it can be looked up and started again.
        // This applies only to the recorder's own input, not to a replaced start operation. If the
        // old device fails too, its attachment stays recorded and only the failure of the
        // requested switch is reported.
        if (!operations.start && micInput_) {
            if (auto previous = deviceWithUID(devices, currentMicAttachment_->deviceUID)) {
                try {
                    setMicAttachment(micInput_->switchDevice(*previous));
                } catch (const std::exception&) {
                }
                resetMicHealth(uptime(), false);
            }
        }
        emitError("microphone switch failed: " + failure, false);
        return;
    }
    setMicAttachment(*attachment);
    resetMicHealth(uptime(), true);
    deliverMicChanged(reason, *attachment);
}

} // namespace tolvek::engine
