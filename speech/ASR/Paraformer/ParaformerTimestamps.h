#pragma once

#include <string>
#include <vector>

namespace kelvane {

// A timed word or piece of a Paraformer transcript.
struct TimestampedSegment {
    double startTime = 0; // seconds from the start of the recording; never negative
    double endTime = 0;   // seconds
    std::string text;     // without a leading word mark "▁"

    friend bool operator==(const TimestampedSegment&, const TimestampedSegment&) = default;
};

// Times for decoded Paraformer tokens. The decoder gives none: a token's rough place comes
// from where the predictor's weights fire (steps of a third of an encoder frame, 20 ms),
// and is then snapped to the nearest stretch of voiced audio, judged by the loudness of
// the recording in 10 ms frames. Pieces ending in "@@" are merged with the next piece.
struct ParaformerTimestamps {
    ParaformerTimestamps() = delete;

    // Token texts (ids of 3 and more that have a non-empty piece, in order) with the T
    // alphas of the recognised frames and the whole recording at 16 kHz.
    static std::vector<TimestampedSegment> align(const std::vector<std::string>& tokens, const std::vector<float>& alphas,
                                                 const std::vector<float>& audio);

    // The indices at which a running sum of the values reaches `threshold`; each fire takes
    // 1.0 (not the threshold) off the sum, and an index fires at most once.
    static std::vector<int> cifWoHiddenFireIndices(const std::vector<float>& values, float threshold);
    // Root mean square of consecutive blocks of sampleRate × hopSec samples (an incomplete
    // last block dropped); empty when one block would take every sample or more.
    static std::vector<float> energyEnvelope(const std::vector<float>& audio, double sampleRate, double hopSec);
    // Centred moving average over `window` values (window ÷ 2 on each side, shortened at the
    // ends); the values unchanged when the window is below 2 or not shorter than them.
    static std::vector<float> smooth(const std::vector<float>& values, int window);
    // The value at index q × (count − 1), truncated, of the sorted values; 0 when empty.
    static float percentile(std::vector<float> values, float q);
};

} // namespace kelvane
