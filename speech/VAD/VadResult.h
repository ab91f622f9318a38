#pragma once

#include "speech/VAD/VadState.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvane {

// The detector's answer for one chunk.
struct VadResult {
    float probability = 0.0f;    // speech probability of the chunk
    bool isVoiceActive = false;  // probability at or above the detector's defaultThreshold
    double processingTime = 0.0; // wall-clock seconds spent on the chunk
    VadState outputState;        // state to pass with the next chunk
};

// One stretch of speech, in seconds.
struct VadSegment {
    double startTime = 0.0;
    double endTime = 0.0;

    double duration() const { return endTime - startTime; }
    // Times × rate truncated toward zero (a product outside the integer range saturates,
    // NaN gives 0; callers pass finite, non-negative times).
    std::int64_t startSample(int sampleRate) const { return truncatedSamples(startTime, sampleRate); }
    std::int64_t endSample(int sampleRate) const { return truncatedSamples(endTime, sampleRate); }
    // The difference of the two truncated positions, not the truncated duration.
    std::int64_t sampleCount(int sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }

    static std::int64_t truncatedSamples(double seconds, double sampleRate) {
        const double product = seconds * sampleRate;
        if (std::isnan(product)) return 0;
        // 2^63 itself is not representable as an int64, so compare against it exclusively.
        constexpr double limit = 9223372036854775808.0;
        if (product >= limit) return std::numeric_limits<std::int64_t>::max();
        if (product <= -limit) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(product);
    }

    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

} // namespace kelvane
