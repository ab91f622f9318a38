#pragma once

#include "engine/Capture/LevelSnapshot.h"
#include "engine/Protocol/RecordingEvents.h"

#include <optional>
#include <string_view>

namespace tolvek::engine {

// Turns a track's level snapshots into its health. Both policies report no_buffers after
// 10 s without a sample. The microphone is silent after 10 s without a non-zero sample;
// system audio (which is legitimately quiet between calls' sounds) is silent only when
// 60 s passed since the reset without a single non-zero sample. Times are monotonic
// seconds handed in by the caller. A plain value used on one queue.
struct TrackSignalGuard {
    enum class Policy { mic, system };

    static constexpr double noBuffersAfter = 10;    // seconds
    static constexpr double micSilentAfter = 10;    // seconds
    static constexpr double systemSilentAfter = 60; // seconds

    explicit TrackSignalGuard(Policy policy) : policy(policy) {}

    protocol::TrackHealth evaluate(const LevelSnapshot& snapshot, double now);
    void reset(double now);

    Policy policy;
    double lastBufferAt = 0;  // seconds
    double lastNonzeroAt = 0; // seconds
    bool hasSeenNonzero = false;
};

// The health named by its exact raw value ("ok", "silent", "no_buffers"); none otherwise.
std::optional<protocol::TrackHealth> trackHealth(std::string_view rawValue);

} // namespace tolvek::engine
