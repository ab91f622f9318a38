#pragma once

#include "speech/Diarizer/DiarizerActivityType.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane {

// Selects the initialisers that take durations in seconds instead of frame counts.
struct InSeconds {
    explicit constexpr InSeconds() = default;
};
inline constexpr InSeconds inSeconds{};

// round(seconds / frameDurationSeconds) in 32-bit floats, halves away from zero. Throws
// DiarizerTimelineError::unrepresentableSeconds (naming `field`) when the quotient is not
// finite or does not fit a signed 64-bit integer.
int64_t diarizerFrameCount(const std::string& field, float seconds, float frameDurationSeconds);

// How a diarizer timeline turns per-frame speaker probabilities into segments.
//
// Every initialiser checks what it builds and throws DiarizerTimelineError
// (invalidConfiguration) for fewer than 1 speaker slot or a negative frame count; a
// timeline checks its configuration again, since the fields are plain and writable.
struct DiarizerTimelineConfig {
    int64_t numSpeakers = 1;                // speaker slots per frame (the width of a prediction row)
    float frameDurationSeconds = 0.08f;     // seconds per frame
    float onsetThreshold = 0.5f;            // a silent slot starts at a probability strictly above it
    float offsetThreshold = 0.5f;           // a speaking slot goes on while the probability is at or above it
    int64_t onsetPadFrames = 0;             // frames added before a run
    int64_t offsetPadFrames = 0;            // frames added after a run
    int64_t minFramesOn = 0;                // frames; shorter runs are dropped
    int64_t minFramesOff = 0;               // frames; padded gaps this short are bridged
    std::optional<int64_t> maxStoredFrames; // finalized frames of predictions kept; absent keeps all
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true; // the speakers keep their segments, not only the updates

    // Frame counts as given; an absent speaker count is 1, an absent frame duration 0.08 s.
    explicit DiarizerTimelineConfig(std::optional<int64_t> numSpeakers = std::nullopt,
                                    std::optional<float> frameDurationSeconds = std::nullopt, float onsetThreshold = 0.5f,
                                    float offsetThreshold = 0.5f, int64_t onsetPadFrames = 0, int64_t offsetPadFrames = 0,
                                    int64_t minFramesOn = 0, int64_t minFramesOff = 0,
                                    DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                    std::optional<int64_t> maxStoredFrames = std::nullopt, bool storeSegments = true);

    // The four frame counts given in seconds, each rounded to frames of the resolved
    // frame duration (halves away from zero).
    DiarizerTimelineConfig(InSeconds, std::optional<int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
                           float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                           float minDurationOn, float minDurationOff,
                           DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                           std::optional<int64_t> maxStoredFrames = std::nullopt, bool storeSegments = true);

    // Both thresholds 0.5, no pads or minimums, all frames kept, sigmoid activity, segments stored.
    static DiarizerTimelineConfig defaultConfig(int64_t numSpeakers, float frameDurationSeconds);
    // defaultConfig(4, 0.08), made once.
    static const DiarizerTimelineConfig& sortformerDefault();

    // Seconds views of the frame counts: reading multiplies by the frame duration, writing
    // rounds to frames (and throws, leaving the count as it was, for a duration that has
    // no frame count or gives a negative one).
    float onsetPadSeconds() const;
    float offsetPadSeconds() const;
    float minDurationOn() const;
    float minDurationOff() const;
    void setOnsetPadSeconds(float seconds);
    void setOffsetPadSeconds(float seconds);
    void setMinDurationOn(float seconds);
    void setMinDurationOff(float seconds);

    // Throws DiarizerTimelineError::invalidConfiguration for numSpeakers below 1 or a
    // negative pad, minimum or maxStoredFrames.
    void validate() const;
    // One line for logs.
    std::string description() const;

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

} // namespace kelvane
