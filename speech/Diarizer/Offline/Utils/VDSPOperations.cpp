/*
 * Float vector helpers without shared state: scaling to unit length, and a log-sum-exp whose
 * vector overload forwards to the pointer form.
 */
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvane {

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& vector) {
    if (vector.empty()) return vector;
    float dot = 0.0f;
    for (float value : vector) dot += value * value;
    // The floor avoids a division by zero; [3, 4] has norm 5 and becomes [0.6, 0.8].
    const float scale = 1.0f / std::max(std::sqrt(dot), 1e-12f);
    std::vector<float> result(vector.size());
    for (size_t i = 0; i < vector.size(); ++i) result[i] = vector[i] * scale;
    return result;
}

float VDSPOperations::logSumExp(const float* values, size_t count) {
    if (count == 0) return -std::numeric_limits<float>::infinity();
    const float m = *std::max_element(values, values + count);
    float sum = 0.0f;
    // For finite values the largest exponent is exactly 0, so the sum is at least 1: [1000, 1000]
    // gives 1000 + ln 2.
    for (size_t i = 0; i < count; ++i) sum += std::exp(values[i] - m);
    return m + std::log(sum);
}

float VDSPOperations::logSumExp(const std::vector<float>& vector) { return logSumExp(vector.data(), vector.size()); }

} // namespace kelvane
