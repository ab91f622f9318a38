/*
 * Follows the mute state of one selected input device and publishes it whenever it changes. System
 * listeners trigger a fresh selection, which moves the device's mute listener along and then
 * reports through publishCurrentState and publish. Commands and listener callbacks take the same
 * lock, so selection, write permission and last published state change together. Call start before
 * expecting reports, and stop to drop the listeners.
 */
#include "engine/MicMute/MicMuteController.h"

#include "platform/audio/AudioConstants.h"

namespace tolvek::engine {

using protocol::MicMuteState;
using protocol::MicMuteUnavailableReason;

// The object must be owned by a shared_ptr, since the listener handlers are built from
// weak_from_this.
std::shared_ptr<MicMuteController> MicMuteController::create(std::vector<std::string> preferredInputUIDs, MicMuteDeviceAccess access,
                                                             Emit emit) {
    return std::shared_ptr<MicMuteController>(
        new MicMuteController(std::move(preferredInputUIDs), std::move(access), std::move(emit)));
}

MicMuteController::MicMuteController(std::vector<std::string> preferredInputUIDs, MicMuteDeviceAccess access, Emit emit)
    : access_(std::move(access)), emit_(std::move(emit)), preferredInputUIDs_(std::move(preferredInputUIDs)) {}

// The weak pointer keeps a registration from prolonging the controller's life: a callback that
// arrives after its end does nothing. A failure becomes an unavailable state here, because a
// callback has no caller to report to.
std::function<void()> MicMuteController::handler(std::weak_ptr<MicMuteController> weak,
                                                 std::function<void(MicMuteController&)> operation) {
    return [weak = std::move(weak), operation = std::move(operation)] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->lock_);
        try {
            operation(*self);
        } catch (const std::exception&) {
            self->emitErrorState();
        }
    };
}

void MicMuteController::start() {
    std::lock_guard guard(lock_);
    stopped_ = false;
    // Listening starts before the first selection, so a device change in between still causes a
    // reload.
    installSystemListeners();
    reloadSelection();
}

void MicMuteController::installSystemListeners() {
    if (!systemListeners_.empty()) return;
    auto reload = handler(weak_from_this(), [](MicMuteController& c) { c.reloadSelection(); });
    auto devices = access_.addListener(audio::kAudioObjectSystemObject,
                                       {audio::kAudioHardwarePropertyDevices, audio::kAudioObjectPropertyScopeGlobal, 0}, reload);
    MicMuteListenerRegistration defaultInput;
    try {
        defaultInput =
            access_.addListener(audio::kAudioObjectSystemObject,
                                {audio::kAudioHardwarePropertyDefaultInputDevice, audio::kAudioObjectPropertyScopeGlobal, 0}, reload);
    } catch (...) {
        // Leaves systemListeners_ empty with nothing registered, so another start can install
        // both.
        devices.remove();
        throw;
    }
    systemListeners_ = {std::move(devices), std::move(defaultInput)};
}

void MicMuteController::reloadSelection() {
    if (stopped_) return;
    std::optional<InputDevice> device = access_.resolve(preferredInputUIDs_);
    // Only the id is compared: the same device keeps its listener, and none before and none now
    // also counts as unchanged.
    const bool unchanged = (!device && !selected_) || (device && selected_ && device->id == selected_->id);
    if (!unchanged) {
        if (deviceListener_) deviceListener_->remove();
        deviceListener_.reset();
        selected_ = device;
        // Cleared before the new device is examined: if adding its listener throws, setMicMute
        // must not act on the old device's permission.
        canSet_ = false;
    }
    // A mute listener that could not be added is tried again on every reload, not only
    // after the next device change: until it is in place, mute changes go unreported.
    if (selected_ && !deviceListener_) {
        InputDevice listened = *selected_;
        deviceListener_ =
            access_.addListener(listened.id, MicMuteDeviceAccess::muteAddress(),
                                handler(weak_from_this(), [listened](MicMuteController& c) { c.publishCurrentState(listened); }));
    }
    if (selected_) {
        publishCurrentState(*selected_);
        return;
    }
    canSet_ = false;
    publish(MicMuteState::unavailable("", "", MicMuteUnavailableReason::noInput));
}

void MicMuteController::publishCurrentState(const InputDevice& device) {
    const auto mute = MicMuteDeviceAccess::muteAddress();
    if (!access_.hasProperty(device.id, mute)) {
        canSet_ = false;
        publish(MicMuteState::unavailable(device.uid, device.name, MicMuteUnavailableReason::notExposed));
    } else if (!access_.isSettable(device.id, mute)) {
        canSet_ = false;
        publish(MicMuteState::unavailable(device.uid, device.name, MicMuteUnavailableReason::notSettable));
    } else {
        canSet_ = true;
        bool muted = access_.read(device.id, mute) != 0;
        publish(MicMuteState::available(device.uid, device.name, muted));
    }
}

// Reached from listener callbacks only; start and the commands let their exceptions through to the
// caller.
void MicMuteController::emitErrorState() {
    canSet_ = false;
    publish(MicMuteState::unavailable(selected_ ? selected_->uid : "", selected_ ? selected_->name : "",
                                      MicMuteUnavailableReason::noInput));
}

void MicMuteController::publish(const MicMuteState& state) {
    // An empty state_ equals no state, so the first one always goes out. Repeats are dropped, such
    // as the notification that follows our own write.
    if (state_ == state) return;
    state_ = state;
    if (emit_) emit_(state);
}

void MicMuteController::refresh() {
    std::lock_guard guard(lock_);
    // Forgetting the last state makes the reload publish even when nothing changed.
    state_.reset();
    reloadSelection();
}

void MicMuteController::selectInput(const std::string& uid) {
    std::lock_guard guard(lock_);
    preferredInputUIDs_ = {uid};
    reloadSelection();
}

void MicMuteController::setMicMute(bool muted) {
    std::lock_guard guard(lock_);
    // Without a settable device the request is dropped silently; the last published state already
    // says why.
    if (!selected_ || !canSet_) return;
    access_.write(selected_->id, MicMuteDeviceAccess::muteAddress(), muted ? 1 : 0);
    // Reports what the device now reads, not what was asked for.
    publishCurrentState(*selected_);
}

void MicMuteController::stop() {
    std::lock_guard guard(lock_);
    // A reload that was waiting for the lock now returns early, instead of adding a listener again
    // after the removal below.
    stopped_ = true;
    if (deviceListener_) deviceListener_->remove();
    deviceListener_.reset();
    for (const auto& listener : systemListeners_) listener.remove();
    systemListeners_.clear();
    // With no selection, setMicMute does nothing and a later start treats any device as new.
    selected_.reset();
}

} // namespace tolvek::engine
