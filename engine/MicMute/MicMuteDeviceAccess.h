#pragma once

#include "engine/Capture/InputDeviceSelection.h"
#include "platform/audio/AudioTypes.h"
#include "platform/dispatch/Executor.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// A property listener that can be taken away again.
struct MicMuteListenerRegistration {
    audio::AudioObjectID objectID = 0;
    audio::AudioObjectPropertyAddress address;
    std::function<void()> removeImpl;

    void remove() const {
        if (removeImpl) removeImpl();
    }
};

// The device operations the mute control needs. The operations marked "throws" fail
// with AudioError.
struct MicMuteDeviceAccess {
    using Address = audio::AudioObjectPropertyAddress;

    // The input device for the preferred UIDs (throws).
    std::function<std::optional<InputDevice>(const std::vector<std::string>&)> resolve;
    std::function<bool(audio::AudioObjectID, const Address&)> hasProperty;
    std::function<bool(audio::AudioObjectID, const Address&)> isSettable;                                                // throws
    std::function<std::uint32_t(audio::AudioObjectID, const Address&)> read;                                             // throws
    std::function<void(audio::AudioObjectID, const Address&, std::uint32_t)> write;                                      // throws
    std::function<MicMuteListenerRegistration(audio::AudioObjectID, const Address&, std::function<void()>)> addListener; // throws

    // The input mute of a device: non-zero is muted.
    static constexpr Address muteAddress() { return {audio::fourCC("mute"), audio::fourCC("inpt"), 0}; }

    // The audio layer's devices; listener calls arrive on `queue`, which must outlive
    // every registration.
    static MicMuteDeviceAccess production(dispatch::Executor& queue);

    // Devices in memory: "fixture-input-1" ("Fixture Microphone", a settable mute that
    // starts unmuted) is chosen when no UID or that UID is preferred,
    // "fixture-input-no-mute" ("Fixture No Mute") has no mute, any other UID selects
    // nothing. Only the first preferred UID counts; nothing ever changes by itself.
    static MicMuteDeviceAccess fixture();
};

} // namespace tolvek::engine
