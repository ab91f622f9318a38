#pragma once

#include "speech/VAD/VadState.h"

#include <cstdint>
#include <optional>

namespace kelvane {

// The memory of one stream of the streaming decision, owned by the caller and passed in and
// out of each call.
struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false; // inside speech
    // Stream position noted when the current silence inside speech began: the end of its
    // first silent chunk.
    std::optional<std::int64_t> tempEndSample;
    std::int64_t processedSamples = 0; // input samples consumed so far

    static VadStreamState initial() { return {}; }

    friend bool operator==(const VadStreamState&, const VadStreamState&) = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0; // position in the stream, in samples
    std::optional<double> time;   // seconds, when the caller asked for them

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }

    friend bool operator==(const VadStreamEvent&, const VadStreamEvent&) = default;
};

struct VadStreamResult {
    VadStreamState state;                // after this chunk
    std::optional<VadStreamEvent> event; // at most one per chunk
    float probability = 0.0f;            // the chunk's speech probability
};

} // namespace kelvane
