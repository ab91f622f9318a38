#include "engine/Capture/MicrophoneAccess.h"

#include "platform/audio/AudioSystem.h"
#include "platform/dispatch/Semaphore.h"

#include <memory>
#include <mutex>
#include <optional>

namespace tolvek::engine::MicrophoneAccess {

using audio::CapturePermission;

namespace {

// Written by the request's callback, read by the waiting thread. The callback keeps it
// alive, so an answer that comes after the wait gave up lands here harmlessly.
struct Answer {
    std::mutex lock;
    bool granted = false;
    dispatch::Semaphore answered;
};

// None when no answer came within `timeout` seconds.
std::optional<bool> ask(double timeout, const RequestFunction& request) {
    auto answer = std::make_shared<Answer>();
    request([answer](bool granted) {
        {
            std::lock_guard guard(answer->lock);
            answer->granted = granted;
        }
        answer->answered.signal();
    });
    if (!answer->answered.wait(timeout)) return std::nullopt;
    std::lock_guard guard(answer->lock);
    return answer->granted;
}

} // namespace

Decision decide(AuthorizationStatus status, double timeout, const RequestFunction& request) {
    switch (status) {
    case CapturePermission::granted: return Decision::granted;
    case CapturePermission::denied: return Decision::denied;
    case CapturePermission::notDetermined:
    case CapturePermission::unknown: break;
    }
    return ask(timeout, request).value_or(false) ? Decision::granted : Decision::denied;
}

Decision current(double timeout) { return decide(currentStatus(), timeout, systemRequest()); }

protocol::PermissionState request(AuthorizationStatus status, double timeout, const RequestFunction& request) {
    switch (status) {
    case CapturePermission::granted: return protocol::PermissionState::granted;
    case CapturePermission::denied: return protocol::PermissionState::denied;
    case CapturePermission::notDetermined:
    case CapturePermission::unknown: break;
    }
    const std::optional<bool> granted = ask(timeout, request);
    if (!granted) throw RequestTimeout();
    return *granted ? protocol::PermissionState::granted : protocol::PermissionState::denied;
}

protocol::PermissionState permissionState(AuthorizationStatus status) {
    switch (status) {
    case CapturePermission::granted: return protocol::PermissionState::granted;
    case CapturePermission::denied: return protocol::PermissionState::denied;
    case CapturePermission::notDetermined: return protocol::PermissionState::notAsked;
    case CapturePermission::unknown: return protocol::PermissionState::unknown;
    }
    return protocol::PermissionState::unknown;
}

AuthorizationStatus currentStatus() { return audio::backend()->capturePermission(audio::CaptureKind::microphone); }

// Nobody is asked on this platform: the answer is whether the audio layer grants capture.
RequestFunction systemRequest() {
    return [](std::function<void(bool)> completion) { completion(currentStatus() == CapturePermission::granted); };
}

} // namespace tolvek::engine::MicrophoneAccess
