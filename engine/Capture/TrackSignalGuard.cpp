/*
 * Keeps the times of the last sample and the last non-zero sample, and judges health by how long
 * ago each was.
 */
#include "engine/Capture/TrackSignalGuard.h"

namespace tolvek::engine {

protocol::TrackHealth TrackSignalGuard::evaluate(const LevelSnapshot& snapshot, double now) {
    if (snapshot.sampleCount > 0) {
        lastBufferAt = now;
        if (snapshot.containsNonzero) {
            lastNonzeroAt = now;
            hasSeenNonzero = true;
        }
    }
    // Tested before silence, so a microphone without samples for 10 s reports noBuffers although
    // its silence limit is reached too.
    if (now - lastBufferAt >= noBuffersAfter) return protocol::TrackHealth::noBuffers;
    switch (policy) {
    case Policy::system:
        if (hasSeenNonzero) return protocol::TrackHealth::ok;
        return now - lastNonzeroAt >= systemSilentAfter ? protocol::TrackHealth::silent : protocol::TrackHealth::ok;
    case Policy::mic: return now - lastNonzeroAt >= micSilentAfter ? protocol::TrackHealth::silent : protocol::TrackHealth::ok;
    }
    return protocol::TrackHealth::ok;
}

// Starts both clocks at `now`: left at 0, a large monotonic time would already exceed the limits
// at a first evaluate() without samples.
void TrackSignalGuard::reset(double now) {
    lastBufferAt = now;
    lastNonzeroAt = now;
    hasSeenNonzero = false;
}

std::optional<protocol::TrackHealth> trackHealth(std::string_view raw) {
    for (auto health : {protocol::TrackHealth::ok, protocol::TrackHealth::silent, protocol::TrackHealth::noBuffers}) {
        if (protocol::rawValue(health) == raw) return health;
    }
    return std::nullopt;
}

} // namespace tolvek::engine
