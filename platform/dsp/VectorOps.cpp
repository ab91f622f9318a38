/*
 * Computes products, sums and peaks over float arrays in index order; callers supply arrays of at
 * least `count` elements, and a count of zero reads and writes no element.
 */
#include "platform/dsp/VectorOps.h"

#include <cmath>

namespace tolvek::dsp {

void multiply(const float* a, const float* b, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = a[i] * b[i];
}

void multiplyScalarAdd(const float* a, float scale, const float* b, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = a[i] * scale + b[i];
}

float dot(const float* a, const float* b, std::size_t count) {
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

float maxMagnitude(const float* a, std::size_t count) {
    float peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float magnitude = std::fabs(a[i]);
        // A comparison with NaN is false, so the peak stays.
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

} // namespace tolvek::dsp
