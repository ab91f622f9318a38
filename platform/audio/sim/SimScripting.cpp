/*
 * Changes the state of the simulated audio system while it runs and tells listeners what changed.
 * The public methods for devices and processes lock mutex_, pack their arguments into a SimEvent
 * and pass it to applyEvent, which holds the rules for each kind. applyEvent takes no lock itself,
 * so its caller must hold mutex_. A change that would alter nothing sends no notification of its
 * own. Failures and permissions are stored directly under the same lock, without an event.
 */
#include "platform/audio/sim/SimObjects.h"

#include <stdexcept>

namespace tolvek::audio::sim {

// ---------------------------------------------------------------------------------------
// Scripted changes

void SimAudioBackend::stopProcsOf(AudioObjectID device) {
    for (auto& [id, proc] : procs_) {
        const Device* d = findDevice(proc->device);
        // An aggregate depends on its main device, so procedures running on the aggregate stop
        // together with those on the device itself.
        bool onIt = proc->device == device || (d && d->aggregate && d->mainDevice == device);
        // Cycles captured before the device went away are still delivered.
        if (onIt) proc->running = false;
    }
}

// In each case the state is changed before listeners are notified about it. Unknown UIDs and pids
// are ignored, and a case that finds nothing to do still reaches the common steps at the end.
void SimAudioBackend::applyEvent(const SimEvent& e) {
    // Taken before the switch, because an event can stop procedures or change flags, and
    // notifyRunningChange needs the earlier state to compare with.
    RunningState before = runningState();

    switch (e.kind) {
    case SimEvent::Kind::unplug: {
        Device* d = deviceByUid(e.device);
        // Aggregates cannot be unplugged by an event, and unplugging an absent device would repeat
        // the notifications.
        if (!d || !d->present || d->aggregate) break;
        d->present = false;
        stopProcsOf(d->id);
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        notify(d->id, kAudioDevicePropertyDeviceIsAlive);
        // A default that disappears is replaced at once with what firstDeviceWith finds.
        // Replugging does not give the role back, nor does it restart the procedures stopped
        // above; that takes separate steps.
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
        // Stays unknown for an empty UID, which means no default at all.
        AudioObjectID id = kAudioObjectUnknown;
        if (!e.device.empty()) {
            Device* d = deviceByUid(e.device);
            if (!d) break;
            id = d->id;
        }
        // A reference to the member, so the same lines below compare and write either default.
        AudioObjectID& current = input ? defaultInput_ : defaultOutput_;
        if (current == id) break;
        current = id;
        notify(kAudioObjectSystemObject, input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice);
        break;
    }
    case SimEvent::Kind::dataSource: {
        Device* d = deviceByUid(e.device);
        // The stored source is an optional: while it is empty it equals no id, so the first event
        // takes effect even for id 0.
        if (!d || d->spec.dataSource == e.dataSource) break;
        d->spec.dataSource = e.dataSource;
        // An absent device takes on the new value silently and has it when it is plugged in again.
        if (d->present) notify(d->id, kAudioDevicePropertyDataSource, kOutput);
        break;
    }
    case SimEvent::Kind::sampleRate: {
        Device* d = deviceByUid(e.device);
        if (!d) break;
        // Aggregates led by this device run at its rate, so they are collected and changed along
        // with it.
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
                // Restarts the frame count at this moment, so that frames delivered at the old
                // rate are not converted with the new one.
                proc->runStart = now;
                proc->framesDone = 0;
                // Ticks are nanoseconds here, and the cursor is the position since epoch_ counted
                // in frames of the new rate. Two seconds after the epoch at 44100 Hz it becomes
                // 2000000000 * 1e-9 * 44100 = 88200.
                proc->frameCursor = static_cast<std::int64_t>(std::llround((now - epoch_) * 1e-9 * e.sampleRate));
                // The next cycle is due one full buffer from now: 480 frames at 48000 Hz would be
                // 10 ms.
                proc->nextDue = now + framesToTicks(a->spec.ioFrames, e.sampleRate);
            }
            // The rates above are changed even for an absent device; just the notifications are
            // left out.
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
        // A device without an input mute has nothing to switch, so the event is ignored.
        if (!d || !d->spec.mute || d->spec.mute->muted == e.value) break;
        d->spec.mute->muted = e.value;
        if (d->present) notify(d->id, kAudioDevicePropertyMute, kInput);
        break;
    }
    case SimEvent::Kind::processStart:
    case SimEvent::Kind::processExit: {
        Process* p = processByPid(e.pid);
        bool start = e.kind == SimEvent::Kind::processStart;
        // Starting a process that is present or ending one that is absent changes nothing.
        if (!p || p->present == start) break;
        p->present = start;
        // Set on exit and cleared on a new start, which tells a process that has ended from one
        // that has not started yet.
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
        // The flag is kept for an absent process as well, but its object notifies nobody until the
        // process is present.
        if (p->present) {
            notify(p->id, e.kind == SimEvent::Kind::runningInput ? kAudioProcessPropertyIsRunningInput
                                                                 : kAudioProcessPropertyIsRunningOutput);
        }
        break;
    }
    }
    notifyRunningChange(before);
    // Threads waiting on wake_ look at the state again, since due times or running flags may have
    // moved.
    wake_.notify_all();
}

namespace {
// Leaves the time and the other fields at their defaults; the event is applied at once, so its
// time plays no part.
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
    // A wrong UID from a direct call throws, whereas applyEvent would ignore it silently. The
    // check is made under the lock so that the device list cannot change before the event is
    // applied.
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
    // Written as a negation so that NaN is refused too, since every comparison with it is false.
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

// Appends behind the failures already stored, and neither notifies listeners nor wakes waiting
// threads.
void SimAudioBackend::addFailure(const SimFailure& failure) {
    std::lock_guard lock(mutex_);
    failures_.push_back(failure);
}

// Changes just the stored answer, which the next call of capturePermission returns; no listener is
// told.
void SimAudioBackend::setCapturePermission(CaptureKind kind, CapturePermission permission) {
    std::lock_guard lock(mutex_);
    (kind == CaptureKind::microphone ? microphonePermission_ : systemAudioPermission_) = permission;
}

CapturePermission SimAudioBackend::capturePermission(CaptureKind kind) {
    std::lock_guard lock(mutex_);
    return kind == CaptureKind::microphone ? microphonePermission_ : systemAudioPermission_;
}

} // namespace tolvek::audio::sim
