#pragma once

#include <cstddef>
#include <vector>

namespace kelvane {

// Small float vector helpers shared by the diarizers.
struct VDSPOperations {
    // A unit-length copy (scale 1 / max(norm, 1e-12)); empty stays empty, zeros stay zeros.
    static std::vector<float> l2Normalize(const std::vector<float>& vector);
    // ln Σ exp(xᵢ), computed as m + ln Σ exp(xᵢ − m) so large values do not overflow;
    // −∞ for an empty vector.
    static float logSumExp(const std::vector<float>& vector);
    static float logSumExp(const float* values, size_t count);
};

} // namespace kelvane
