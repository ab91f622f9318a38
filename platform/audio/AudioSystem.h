#pragma once

#include "platform/audio/AudioBackend.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvek::audio {

// The backend every caller talks to. Chosen once, on first use, from the environment:
// the sound server (TOLVEK_AUDIO_BACKEND unset or "pulse"; PULSE_SERVER names another
// server than the session's), or TOLVEK_AUDIO_BACKEND=sim, which runs the simulation
// described by the scenario file named in TOLVEK_AUDIO_SIM, on real time. A backend that
// cannot be made is replaced by one whose every operation fails (its reason is written once
// to standard error as "[audio] ..."), never by a silent stand-in.
std::shared_ptr<AudioBackend> backend();

// Why no sound system can be used, while the backend in place is one whose every operation
// fails ("unknown audio backend \"alsa\""); none while a working one is in place.
std::optional<std::string> unavailableReason();

using EnvironmentLookup = std::function<const char*(const char*)>;

// The backend the environment asks for; never fails (see above).
std::shared_ptr<AudioBackend> backendFromEnvironment(const EnvironmentLookup& getenv);

// Puts a backend in place for this object's life and restores the previous one after.
// For tests; not meant to nest across threads.
class ScopedAudioBackend {
public:
    explicit ScopedAudioBackend(std::shared_ptr<AudioBackend> backend);
    ~ScopedAudioBackend();
    ScopedAudioBackend(const ScopedAudioBackend&) = delete;
    ScopedAudioBackend& operator=(const ScopedAudioBackend&) = delete;

private:
    std::shared_ptr<AudioBackend> previous_;
};

} // namespace tolvek::audio
