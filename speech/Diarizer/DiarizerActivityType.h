#pragma once

namespace kelvane {

// How a frame's speaker probability becomes the activity averaged into a segment.
enum class DiarizerActivityType : int {
    sigmoids = 0, // the probability itself
    logits = 1,   // log(p / (1 − p)), p clamped to [0.000001, 0.999999]; NaN stays NaN
};

using DiarizerActivityFunction = float (*)(float probability);

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

} // namespace kelvane
