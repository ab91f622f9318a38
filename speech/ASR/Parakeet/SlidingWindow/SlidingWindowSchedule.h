#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kelvane {

// Which stream samples the next window covers. A window repeats `left` samples before its
// centre (none before stream sample 0); while streaming it also takes `right` samples after
// the centre, which the next window decodes again as part of its own centre. At the end of
// the input, flush windows take no right context and the last of them reaches the end.
struct SlidingWindowSchedule {
    std::int64_t chunk = 0; // samples of a centre, and the stride
    std::int64_t left = 0;  // samples of left context
    std::int64_t right = 0; // samples of right context

    struct Window {
        std::int64_t start = 0;   // stream sample index of the first sample
        std::int64_t end = 0;     // one past the last
        bool isLastChunk = false; // reaches the end of the stream
        std::int64_t advance = 0; // how far the next centre moves on after it

        friend bool operator==(const Window&, const Window&) = default;
    };

    static SlidingWindowSchedule of(const SlidingWindowAsrConfig& config) {
        return {config.chunkSamples(), config.leftContextSamples(), config.rightContextSamples()};
    }

    // The streaming window whose centre starts at `centre`, once `received` samples are in.
    std::optional<Window> streamingWindow(std::int64_t centre, std::int64_t received) const {
        const std::int64_t end = centre + chunk + right;
        if (received < end) return std::nullopt;
        return Window{startBefore(centre), end, false, chunk};
    }

    // The next flush window after the input ended with `received` samples.
    std::optional<Window> flushWindow(std::int64_t centre, std::int64_t received) const {
        if (centre >= received) return std::nullopt;
        const std::int64_t take = std::min(received - centre, chunk);
        const std::int64_t end = centre + take;
        return Window{startBefore(centre), end, end >= received, take};
    }

    // The first sample the window after `centre` still needs.
    std::int64_t startBefore(std::int64_t centre) const { return std::max<std::int64_t>(0, centre - left); }
};

} // namespace kelvane
