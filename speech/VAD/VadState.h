#pragma once

#include "speech/VAD/InlineFloatArray.h"

#include <cstddef>

namespace kelvane {

// The recurrent state of the Silero model carried from one 4096-sample chunk to the next.
// Lengths are not checked: the detector reads at most 128, 128 and 64 values and treats
// missing ones as zero.
struct VadState {
    static constexpr std::size_t stateLength = 128;
    static constexpr std::size_t contextLength = 64;

    InlineFloatArray<stateLength> hiddenState;
    InlineFloatArray<stateLength> cellState;
    // The last 64 samples of the previous chunk, fed ahead of the next one.
    InlineFloatArray<contextLength> context;

    // 128, 128 and 64 zeros.
    static VadState initial() {
        return {InlineFloatArray<stateLength>(stateLength, 0.0f), InlineFloatArray<stateLength>(stateLength, 0.0f),
                InlineFloatArray<contextLength>(contextLength, 0.0f)};
    }

    friend bool operator==(const VadState&, const VadState&) = default;
};

} // namespace kelvane
