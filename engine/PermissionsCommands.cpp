/*
 * Reports the microphone and system audio permissions in one event, either as they stand or after
 * requesting one of them. A request also answers with both states: the requested one from its
 * result, the other read at that moment.
 */
#include "engine/Capture/MicrophoneAccess.h"
#include "engine/Capture/SystemAudioAccess.h"
#include "engine/Commands.h"
#include "engine/Protocol/AuxiliaryEvents.h"
#include "engine/Protocol/EventEmitter.h"

namespace tolvek::engine {

namespace {
constexpr double requestTimeout = 60.0; // seconds

void emitPermissions(protocol::PermissionState microphone, protocol::PermissionState systemAudio) {
    protocol::PermissionsEvent event;
    event.microphone = microphone;
    event.systemAudio = systemAudio;
    protocol::EventEmitter::shared().emit(event);
}
} // namespace

void runPermissions() {
    emitPermissions(MicrophoneAccess::permissionState(MicrophoneAccess::currentStatus()), SystemAudioAccess::current());
}

// A timed-out request throws; the dispatcher reports it as the one fatal error.
void runRequestPermission(const std::string& kind) {
    if (kind == "microphone") {
        // The current status goes into the request along with the time limit; if the request
        // throws, no permissions event is emitted.
        const auto microphone =
            MicrophoneAccess::request(MicrophoneAccess::currentStatus(), requestTimeout, MicrophoneAccess::systemRequest());
        emitPermissions(microphone, SystemAudioAccess::current());
        return;
    }
    // Every kind other than "microphone" is handled as a system audio request.
    const auto systemAudio = SystemAudioAccess::request(requestTimeout);
    emitPermissions(MicrophoneAccess::permissionState(MicrophoneAccess::currentStatus()), systemAudio);
}

} // namespace tolvek::engine
