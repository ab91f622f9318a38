/*
 * Resamples a weight vector to another length by linear interpolation. The constructor works out
 * two source indexes and their blend weights for each output position, and interpolate applies
 * them, so one set of coefficients serves many inputs.
 */
#include "speech/Diarizer/Offline/Extraction/WeightInterpolation.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

WeightInterpolation::InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t outputLength) {
    const int64_t n = std::max<int64_t>(inputLength, 1);
    const int64_t m = std::max<int64_t>(outputLength, 1);
    outputLength_ = m;
    const float scale = static_cast<float>(m) / static_cast<float>(n);
    const auto count = static_cast<size_t>(m);
    left_.resize(count);
    right_.resize(count);
    leftWeight_.resize(count);
    rightWeight_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // Aligns sample centres, then clamps to the input. Stretching 2 values to 4 gives
        // positions -0.25, 0.25, 0.75 and 1.25, clamped to 0, 0.25, 0.75 and 1.
        float x = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        if (x <= 0.0f) x = 0.0f;
        if (x > static_cast<float>(n - 1)) x = static_cast<float>(n - 1);
        const auto left = static_cast<int64_t>(std::floor(x));
        const int64_t right = std::min(n - 1, left + 1);
        const float rightWeight = x - static_cast<float>(left);
        left_[i] = left;
        right_[i] = right;
        rightWeight_[i] = rightWeight;
        leftWeight_[i] = 1.0f - rightWeight;
        maxIndex_ = std::max(maxIndex_, right);
    }
}

std::vector<float> WeightInterpolation::InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
    if (input.empty()) return {};
    // An input shorter than the planned length reads as 0 past its end.
    auto at = [&](int64_t index) { return static_cast<size_t>(index) < input.size() ? input[static_cast<size_t>(index)] : 0.0f; };
    std::vector<float> output(static_cast<size_t>(outputLength_));
    for (size_t i = 0; i < output.size(); ++i) output[i] = at(left_[i]) * leftWeight_[i] + at(right_[i]) * rightWeight_[i];
    return output;
}

} // namespace kelvane
