/*
 * Picks the audio backend the process uses and keeps it in one slot guarded by one mutex. A call
 * to backend() that finds the slot empty reads the environment and builds a Pulse or simulated
 * backend; a std::exception thrown on the way becomes an UnavailableAudioBackend carrying its
 * text. ScopedAudioBackend swaps the slot's content under the same mutex.
 */
#include "platform/audio/AudioSystem.h"

#include "platform/audio/UnavailableAudioBackend.h"
#include "platform/audio/pulse/PulseAudioBackend.h"
#include "platform/audio/sim/SimAudioBackend.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace tolvek::audio {

namespace {

std::mutex& installedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Held for the life of the process once made.
std::shared_ptr<AudioBackend>& installed() {
    static auto* backend = new std::shared_ptr<AudioBackend>();
    return *backend;
}

void announce(const std::string& reason) {
    std::string line = "[audio] " + reason + "\n";
    std::size_t written = 0;
    // write may take only part of the line, so the rest is sent again from where it stopped. An
    // error or a zero result ends the attempt, and the message is cut short.
    while (written < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

std::shared_ptr<AudioBackend> backendFromEnvironment(const EnvironmentLookup& getenv) {
    const char* name = getenv("TOLVEK_AUDIO_BACKEND");
    std::string chosen = name ? name : "";
    if (chosen.empty() || chosen == "pulse") {
        pulse::PulseConnectOptions options;
        // An empty PULSE_SERVER counts as unset and leaves the option at its default.
        if (const char* server = getenv("PULSE_SERVER"); server && *server) options.server = server;
        try {
            return pulse::PulseAudioBackend::connect(options);
        } catch (const std::exception& e) {
            return std::make_shared<UnavailableAudioBackend>(e.what());
        }
    }
    if (chosen != "sim") return std::make_shared<UnavailableAudioBackend>("unknown audio backend \"" + chosen + "\"");
    const char* path = getenv("TOLVEK_AUDIO_SIM");
    if (!path || !*path) {
        return std::make_shared<UnavailableAudioBackend>("TOLVEK_AUDIO_BACKEND=sim needs TOLVEK_AUDIO_SIM=<scenario file>");
    }
    try {
        return sim::SimAudioBackend::startRealTime(sim::SimScenario::load(path));
    } catch (const std::exception& e) {
        return std::make_shared<UnavailableAudioBackend>(e.what());
    }
}

std::shared_ptr<AudioBackend> backend() {
    // Held while the backend is being made, so threads racing on first use wait and then share the
    // one result.
    std::lock_guard lock(installedMutex());
    auto& current = installed();
    if (!current) {
        current = backendFromEnvironment([](const char* key) { return std::getenv(key); });
        // Only the call that fills the slot gets here, so later calls do not repeat the message.
        if (auto* unavailable = dynamic_cast<UnavailableAudioBackend*>(current.get())) announce(unavailable->reason());
    }
    return current;
}

std::optional<std::string> unavailableReason() {
    if (auto* unavailable = dynamic_cast<UnavailableAudioBackend*>(backend().get())) return unavailable->reason();
    return std::nullopt;
}

ScopedAudioBackend::ScopedAudioBackend(std::shared_ptr<AudioBackend> backend) {
    std::lock_guard lock(installedMutex());
    // Installing a null pointer empties the slot, and the next backend() call then chooses from
    // the environment again.
    previous_ = std::exchange(installed(), std::move(backend));
}

ScopedAudioBackend::~ScopedAudioBackend() {
    std::lock_guard lock(installedMutex());
    installed() = std::move(previous_);
}

} // namespace tolvek::audio
