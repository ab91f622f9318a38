/*
 * Translates the audio backend's capture permission for system audio into the protocol's state; a
 * request runs the same query and ignores its timeout.
 */
#include "engine/Capture/SystemAudioAccess.h"

#include "engine/Capture/MicrophoneAccess.h"
#include "platform/audio/AudioSystem.h"

namespace tolvek::engine::SystemAudioAccess {

protocol::PermissionState current() {
    return MicrophoneAccess::permissionState(audio::backend()->capturePermission(audio::CaptureKind::systemAudio));
}

protocol::PermissionState request(double /*timeout*/) { return current(); }

} // namespace tolvek::engine::SystemAudioAccess
