#pragma once

#include "engine/Protocol/AuxiliaryEvents.h"

#include <stdexcept>

namespace tolvek::engine {

// Whether what the machine plays may be recorded. This platform has no consent gate: the
// audio layer reports what it can see, and a request answers at once with that.
namespace SystemAudioAccess {

class RequestTimeout : public std::runtime_error {
public:
    RequestTimeout() : std::runtime_error("System audio permission request timed out after 60 seconds.") {}
};

protocol::PermissionState current();

// Returns the current state at once; there is nobody to ask and so nothing to wait for.
protocol::PermissionState request(double timeout);

} // namespace SystemAudioAccess

} // namespace tolvek::engine
