#pragma once

#include <cstddef>

// Element-wise helpers over float arrays, written as plain loops the compiler vectorises.
namespace tolvek::dsp {

// out[i] = a[i] * b[i]
void multiply(const float* a, const float* b, float* out, std::size_t count);

// out[i] = a[i] * scale + b[i]; `out` may be `a` or `b`.
void multiplyScalarAdd(const float* a, float scale, const float* b, float* out, std::size_t count);

// The sum of a[i] * b[i], accumulated in float from the first element on.
float dot(const float* a, const float* b, std::size_t count);

// The largest |a[i]|; NaN elements are passed over. 0 for no elements.
float maxMagnitude(const float* a, std::size_t count);

} // namespace tolvek::dsp
