#pragma once

#include "engine/Protocol/AuxiliaryEvents.h"
#include "platform/audio/CapturePermission.h"

#include <functional>
#include <stdexcept>

namespace tolvek::engine {

// Whether the microphone may be recorded. The status comes from the audio layer; where it
// is not settled, the request function asks (on this platform the audio layer answers at
// once with what it knows).
namespace MicrophoneAccess {

enum class Decision { granted, denied };

using AuthorizationStatus = audio::CapturePermission;
// Asks for access and calls back, from any thread, whether it was granted.
using RequestFunction = std::function<void(std::function<void(bool granted)> completion)>;

class RequestTimeout : public std::runtime_error {
public:
    RequestTimeout() : std::runtime_error("Microphone permission request timed out after 60 seconds.") {}
};

// Granted or denied as the status says; an unsettled status asks and waits up to `timeout`
// seconds for the answer; no answer in time is a denial.
Decision decide(AuthorizationStatus status, double timeout, const RequestFunction& request);

// `decide` with the audio layer's current status and its request. The recorder uses it.
Decision current(double timeout);

// Like `decide`, but a request without an answer in time throws RequestTimeout.
protocol::PermissionState request(AuthorizationStatus status, double timeout, const RequestFunction& request);

// The state for reports: granted, denied, not_asked, unknown.
protocol::PermissionState permissionState(AuthorizationStatus status);

// The audio layer's current status and its request.
AuthorizationStatus currentStatus();
RequestFunction systemRequest();

} // namespace MicrophoneAccess

} // namespace tolvek::engine
