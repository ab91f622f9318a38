#pragma once

namespace tolvek::audio {

// What can be captured: the microphone (input devices) or what the machine plays.
enum class CaptureKind { microphone, systemAudio };

// The user's consent to a kind of capture, as far as the sound system can tell. Linux
// has no consent gate of its own: a backend answers `granted` when it can capture (its
// sound server answers), and `unknown` when it cannot tell. `notDetermined` is for a
// backend that knows the user has not been asked yet.
enum class CapturePermission { granted, denied, notDetermined, unknown };

} // namespace tolvek::audio
