#include "speech/Diarizer/DiarizerActivityType.h"

#include <cmath>

namespace kelvane {

namespace {

float identity(float probability) { return probability; }

float logit(float probability) {
    constexpr float lowest = 0.000001f;
    constexpr float highest = 0.999999f;
    // Comparisons with NaN are false, so a NaN passes through both clamps unchanged.
    if (probability <= lowest) probability = lowest;
    if (probability > highest) probability = highest;
    return std::log(probability / (1.0f - probability));
}

} // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
    return type == DiarizerActivityType::logits ? &logit : &identity;
}

} // namespace kelvane
