/*
 * Supplies two interchangeable sets of device operations for the microphone mute: one asks the
 * audio backend, the other answers from memory. Callers reach both through the same function
 * members, passing an object and a property address. In the backend set a failing status becomes
 * an AudioError that names the operation, and a listener comes back as a registration that can
 * undo it. In the memory set, reads and writes share one flag.
 */
#include "engine/MicMute/MicMuteDeviceAccess.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/AudioObjects.h"
#include "engine/Devices.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"

#include <memory>
#include <mutex>

namespace tolvek::engine {

using namespace tolvek::audio;

MicMuteDeviceAccess MicMuteDeviceAccess::production(dispatch::Executor& queue) {
    MicMuteDeviceAccess access;
    access.resolve = [](const std::vector<std::string>& uids) { return Devices::selectedInput(uids); };
    access.hasProperty = [](AudioObjectID object, const Address& address) { return backend()->hasProperty(object, address); };
    access.isSettable = [](AudioObjectID object, const Address& address) {
        bool settable = false;
        // The status is tested before the flag is returned, so a failed query throws instead of
        // passing for a mute that cannot be set.
        if (OSStatus status = backend()->isPropertySettable(object, address, settable)) {
            throw AudioError("check microphone mute settable", status);
        }
        return settable;
    };
    access.read = [](AudioObjectID object, const Address& address) {
        return AudioObjects::read<std::uint32_t>(object, address, 0, "read microphone mute");
    };
    access.write = [](AudioObjectID object, const Address& address, std::uint32_t value) {
        if (OSStatus status = backend()->setPropertyData(object, address, sizeof value, &value)) {
            throw AudioError("write microphone mute", status);
        }
    };
    // The queue is captured by reference, so it must also outlive the copies of this access object
    // that may still add listeners.
    access.addListener = [&queue](AudioObjectID object, const Address& address, std::function<void()> handler) {
        auto audio = backend();
        ListenerToken token = 0;
        if (OSStatus status = audio->addPropertyListener(object, address, queue, std::move(handler), token)) {
            throw AudioError("listen to microphone mute", status);
        }
        // The registration keeps the backend together with the token, so removal goes to the
        // backend that issued it.
        return MicMuteListenerRegistration{object, address,
                                           [audio, object, address, token] { audio->removePropertyListener(object, address, token); }};
    };
    return access;
}

MicMuteDeviceAccess MicMuteDeviceAccess::fixture() {
    struct State {
        std::mutex mutex;
        bool muted = false;
    };
    // Copies of the returned access share this flag, while each call of fixture() makes a new one.
    auto state = std::make_shared<State>();
    constexpr AudioObjectID kMicrophone = 1;
    constexpr AudioObjectID kNoMute = 2;
    MicMuteDeviceAccess access;
    access.resolve = [](const std::vector<std::string>& uids) -> std::optional<InputDevice> {
        std::string uid = uids.empty() ? "fixture-input-1" : uids.front();
        if (uid == "fixture-input-1") return InputDevice{kMicrophone, uid, "Fixture Microphone"};
        if (uid == "fixture-input-no-mute") return InputDevice{kNoMute, uid, "Fixture No Mute"};
        return std::nullopt;
    };
    access.hasProperty = [](AudioObjectID object, const Address&) { return object == kMicrophone; };
    access.isSettable = [](AudioObjectID object, const Address&) { return object == kMicrophone; };
    access.read = [state](AudioObjectID, const Address&) -> std::uint32_t {
        std::lock_guard lock(state->mutex);
        return state->muted ? 1 : 0;
    };
    access.write = [state](AudioObjectID, const Address&, std::uint32_t value) {
        std::lock_guard lock(state->mutex);
        // Any non-zero value mutes: writing 5 reads back as 1.
        state->muted = value != 0;
    };
    access.addListener = [](AudioObjectID object, const Address& address, std::function<void()>) {
        // The handler is dropped and removeImpl stays empty, which makes remove() do nothing.
        return MicMuteListenerRegistration{object, address, {}};
    };
    return access;
}

} // namespace tolvek::engine
