#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

// Linear resampling of a per-frame weight mask (sample centres at half-integer positions,
// 32-bit float arithmetic), precomputed once per pair of lengths.
struct WeightInterpolation {
    class InterpolationCoefficients {
    public:
        // Both lengths at least 1; smaller values are raised to 1.
        InterpolationCoefficients(int64_t inputLength, int64_t outputLength);

        // `outputLength` values from an input of at least `requiredInputLength()` values;
        // an empty input gives an empty output, a shorter one is padded with zeros.
        std::vector<float> interpolate(const std::vector<float>& input) const;
        int64_t requiredInputLength() const { return maxIndex_ + 1; }

    private:
        std::vector<int64_t> left_, right_;
        std::vector<float> leftWeight_, rightWeight_;
        int64_t maxIndex_ = 0;
        int64_t outputLength_ = 0;
    };
};

} // namespace kelvane
