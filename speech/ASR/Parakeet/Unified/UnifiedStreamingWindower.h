#pragma once

#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

#include <cstdint>
#include <optional>

namespace kelvane {

// The slice of the stream the streaming encoder sees next. `startSample` is a multiple of
// frameSamples; the last `rightContextFrames` encoder frames must not be decoded yet.
struct WindowPlan {
    std::int64_t startSample = 0;
    std::int64_t endSample = 0;
    std::int64_t startFrame = 0;
    int rightContextFrames = 0;

    bool operator==(const WindowPlan&) const = default;
};

// Plans the streaming encoder's windows: the first holds a chunk and its look-ahead, each
// later one a further chunk of new audio, every one at most windowSamples long. Once the
// last window of a finishing stream has been planned it plans nothing until its owner
// resets the counters. A plain value, so its owner can keep a copy and put it back when a
// window fails.
struct UnifiedStreamingWindower {
    UnifiedConfig config;
    std::int64_t consumedSamples = 0;
    // Encoder frames already decoded; kept here for the recognizer, which writes it.
    std::int64_t decodedFrames = 0;
    bool finalFlushEmitted = false;

    explicit UnifiedStreamingWindower(UnifiedConfig config) : config(config) {}

    // `totalSamples`: samples received so far; `isFinal`: the stream is being finished.
    std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);
};

} // namespace kelvane
