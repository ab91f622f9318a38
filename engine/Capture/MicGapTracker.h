#pragma once

#include <cstdint>
#include <optional>

namespace tolvek::engine {

// Where the microphone track stands across a device switch: the host time just past the
// last delivered device buffer, and whether the next buffer is the first of a new device
// (and so may follow a gap to be filled with silence).
struct MicGapTracker {
    std::optional<std::uint64_t> lastBufferEndHostTime;
    bool awaitingReplacement = false;

    struct Gap {
        std::int64_t frameCount = 0; // 48 kHz frames
        std::uint64_t startHostTime = 0;
        friend bool operator==(const Gap&, const Gap&) = default;
    };

    // The silence owed before a buffer at `hostTime`: only for the first buffer after a
    // switch (the awaiting flag is cleared here), counted from the end of the last buffer;
    // 0 frames when the new buffer does not start after it.
    std::optional<Gap> replacementGap(std::uint64_t hostTime, double secondsPerTick);
};

} // namespace tolvek::engine
