#pragma once

#include <cstdint>

// Element-wise loops of the interpreter that need a transcendental function or a reduction,
// which the compiler does not vectorise on its own: with the wide kernels (AVX-512F) they run
// sixteen lanes at a time through a polynomial exp accurate to about two units in the last
// place; otherwise they are plain loops over the C library's functions.
namespace tolvek::ml {

// out[k] = exp(in[k]); out may be in.
void expValues(const float* in, float* out, std::int64_t count);
// out[k] = 1 / (1 + exp(-in[k])).
void sigmoidValues(const float* in, float* out, std::int64_t count);
// out[k] = in[k] / (1 + exp(-in[k])).
void siluValues(const float* in, float* out, std::int64_t count);

// y[k] += a * x[k] (y and x do not overlap).
void scaledAdd(float* y, const float* x, float a, std::int64_t count);

// Softmax of one contiguous row: out[k] = exp(in[k] - max) / sum; out may be in.
void softmaxRow(const float* in, float* out, std::int64_t count);

// (in - mean) / sqrt(variance + epsilon) over one contiguous row, then * gamma + beta where
// given (either may be null); out may be in.
void layerNormRow(const float* in, float* out, std::int64_t count, float epsilon, const float* gamma, const float* beta);

} // namespace tolvek::ml
