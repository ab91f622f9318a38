#pragma once

#include "engine/MicMute/MicMuteDeviceAccess.h"
#include "engine/Protocol/AuxiliaryEvents.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Follows the hardware mute of the selected input device and publishes each state that
// differs from the last one. Every operation runs under one recursive lock: the listener
// queue, the standard-input thread and the command thread all call in, and `emit` is
// called with the lock held so states leave in the order they were decided.
class MicMuteController : public std::enable_shared_from_this<MicMuteController> {
public:
    using Emit = std::function<void(const protocol::MicMuteState&)>;

    static std::shared_ptr<MicMuteController> create(std::vector<std::string> preferredInputUIDs, MicMuteDeviceAccess access,
                                                     Emit emit);

    // Installs the device-list and default-input listeners and publishes the first state.
    // Throws the first failure; the caller then stops the controller.
    void start();

    // The standard-input commands; each throws the failure of its device operation.
    // refresh: publishes the current state even when it did not change.
    void refresh();
    // Prefers this UID alone from now on (falling back to the default input).
    void selectInput(const std::string& uid);
    // Ignored unless a device with a settable mute is selected.
    void setMicMute(bool muted);

    // Removes every listener and forgets the selection; later reloads do nothing.
    void stop();

private:
    MicMuteController(std::vector<std::string> preferredInputUIDs, MicMuteDeviceAccess access, Emit emit);

    void installSystemListeners();
    void reloadSelection();
    void publishCurrentState(const InputDevice& device);
    void emitErrorState();
    void publish(const protocol::MicMuteState& state);
    // Runs `operation` under the lock for a listener; a failure shows as no_input.
    static std::function<void()> handler(std::weak_ptr<MicMuteController> weak, std::function<void(MicMuteController&)> operation);

    std::recursive_mutex lock_;
    MicMuteDeviceAccess access_;
    Emit emit_;
    std::vector<std::string> preferredInputUIDs_;
    std::optional<InputDevice> selected_;
    bool canSet_ = false;
    std::optional<protocol::MicMuteState> state_;
    bool stopped_ = false;
    std::optional<MicMuteListenerRegistration> deviceListener_;
    std::vector<MicMuteListenerRegistration> systemListeners_;
};

} // namespace tolvek::engine
