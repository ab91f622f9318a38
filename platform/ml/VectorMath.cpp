/*
 * Applies exp, sigmoid, silu, scaled addition, softmax and layer normalisation to contiguous float
 * rows. Each public function near the end asks wide() and then either hands the whole row to a
 * sixteen-lane kernel or runs a scalar loop; nothing is kept between calls. The kernels mask their
 * last partial vector, so a length need not be a multiple of sixteen and memory past the row is
 * left alone. The two paths round differently, so their results can differ in the last digits.
 */
#include "platform/ml/VectorMath.h"

#include "platform/ml/PackedGemm.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
// The compiler's own definitions of max, min, roundscale and scalef pass an "undefined"
// vector as the merge source, which its uninitialised-value analysis then reports.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace tolvek::ml {

namespace {

#if defined(__x86_64__)
// Enables AVX-512F for single functions, so the scalar paths in the same file are still built for
// the ordinary target and can run on a processor without it.
#define TOLVEK_WIDE __attribute__((target("avx512f")))

// One bit per remaining element: 5 left gives (1 << 5) - 1 = 31, the lowest five lanes. The loops
// call this only while k < count, so left is at least 1 and the shift stays between 1 and 15.
TOLVEK_WIDE inline __mmask16 tailMask(std::int64_t left) {
    return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

// exp(x) = 2^n * exp(r) with r = x - n ln2 in [-ln2/2, ln2/2] (ln2 split in two parts so the
// reduction is exact), exp(r) by the minimax polynomial of the Cephes library. Below -104 the
// result is 0 and above 89 infinity, as in float; NaN stays NaN (min/max return their second
// operand when one is NaN).
TOLVEK_WIDE inline __m512 exp16(__m512 x) {
    // x must stay the second operand in both calls, or a NaN would be replaced by a limit.
    x = _mm512_min_ps(_mm512_set1_ps(89.0f), _mm512_max_ps(_mm512_set1_ps(-104.0f), x));
    // For x = 1, n = round(1.4427) = 1 and r = 1 - 0.693359 + 0.000212 = 0.306853; the polynomial
    // gives about 1.35914, and times 2^1 that is 2.71828.
    const __m512 n =
        _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    // The steps so far built only the terms from r^2 upwards; this one forms 1 + r + r^2 * p.
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    // scalef also copes with an n for which 2^n is no normal float. At the lower limit n is -150
    // and p about 0.97, which rounds to 0; at the upper limit n is 128 and p about 1.3, which
    // overflows to infinity.
    return _mm512_scalef_ps(p, n);
}

enum class Map { exp, sigmoid, silu };

// Sigmoid and silu share the denominator 1 + exp(-v). At v = -100 the exponential is infinity, so
// the quotient becomes zero.
template <Map kind>
TOLVEK_WIDE inline __m512 apply(__m512 v) {
    if constexpr (kind == Map::exp) return exp16(v);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 denominator = _mm512_add_ps(one, exp16(_mm512_sub_ps(_mm512_setzero_ps(), v)));
    if constexpr (kind == Map::sigmoid) return _mm512_div_ps(one, denominator);
    else return _mm512_div_ps(v, denominator);
}

// A row of 35 takes two full vectors and then a masked one for the last 3. Each vector is loaded
// before its result is stored, which is what lets out be the same array as in.
template <Map kind>
TOLVEK_WIDE void mapWide(const float* in, float* out, std::int64_t count) {
    std::int64_t k = 0;
    for (; k + 16 <= count; k += 16) _mm512_storeu_ps(out + k, apply<kind>(_mm512_loadu_ps(in + k)));
    if (k < count) {
        const __mmask16 m = tailMask(count - k);
        _mm512_mask_storeu_ps(out + k, m, apply<kind>(_mm512_maskz_loadu_ps(m, in + k)));
    }
}

// Horizontal sum and maximum through memory: the library's reduction intrinsics trip
// false uninitialised-value warnings in this compiler.
TOLVEK_WIDE inline float lanesSum(__m512 v) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    return sum;
}

TOLVEK_WIDE inline float lanesMax(__m512 v) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    float mx = lanes[0];
    for (float lane : lanes) mx = std::max(mx, lane);
    return mx;
}

// Three passes: find the maximum, store and sum exp(in - max), then scale by 1 / sum. With the
// maximum subtracted the largest finite exponent is 0, so {1000, 1000} gives 1 and 1, sum 2, and
// 0.5 each, where exp(1000) itself would overflow.
TOLVEK_WIDE void softmaxWide(const float* in, float* out, std::int64_t count) {
    const __m512 lowest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 mx = lowest;
    // Unused lanes are filled with minus infinity, not zero, since a zero would win over a row of
    // negative values.
    for (std::int64_t k = 0; k < count; k += 16) mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(lowest, tailMask(count - k), in + k));
    const __m512 shift = _mm512_set1_ps(lanesMax(mx));
    __m512 sum = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < count; k += 16) {
        const __mmask16 m = tailMask(count - k);
        const __m512 e = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, in + k), shift));
        // Lanes past the end hold exp(0 - max) here, so they are cleared before they can enter the
        // sum.
        sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(m, e));
        _mm512_mask_storeu_ps(out + k, m, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / lanesSum(sum));
    for (std::int64_t k = 0; k < count; k += 16) {
        const __mmask16 m = tailMask(count - k);
        // This pass reads back from out, because when out is in the inputs are already
        // overwritten.
        _mm512_mask_storeu_ps(out + k, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, out + k), inv));
    }
}

// Mean, variance and scaling each take a pass, and only the last one writes, so in stays intact
// until the statistics are known. The variance divides by count, not count - 1: {1, 3} has mean 2
// and variance 1, giving about -1 and 1.
TOLVEK_WIDE void layerNormWide(const float* in, float* out, std::int64_t count, float epsilon, const float* gamma, const float* beta) {
    __m512 sum = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < count; k += 16) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(tailMask(count - k), in + k));
    const float meanValue = lanesSum(sum) / static_cast<float>(count);
    const __m512 mean = _mm512_set1_ps(meanValue);
    __m512 squares = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < count; k += 16) {
        const __mmask16 m = tailMask(count - k);
        // The subtraction is masked too; otherwise every unused lane would hold -mean and add mean
        // squared to the variance.
        const __m512 d = _mm512_maskz_sub_ps(m, _mm512_maskz_loadu_ps(m, in + k), mean);
        squares = _mm512_fmadd_ps(d, d, squares);
    }
    const float variance = lanesSum(squares) / static_cast<float>(count);
    const __m512 inv = _mm512_set1_ps(1.0f / std::sqrt(variance + epsilon));
    for (std::int64_t k = 0; k < count; k += 16) {
        const __mmask16 m = tailMask(count - k);
        __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, in + k), mean), inv);
        if (gamma) v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(m, gamma + k));
        if (beta) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, beta + k));
        _mm512_mask_storeu_ps(out + k, m, v);
    }
}
TOLVEK_WIDE void scaledAddWide(float* y, const float* x, float a, std::int64_t count) {
    const __m512 factor = _mm512_set1_ps(a);
    for (std::int64_t k = 0; k < count; k += 16) {
        const __mmask16 m = tailMask(count - k);
        _mm512_mask_storeu_ps(y + k, m, _mm512_fmadd_ps(factor, _mm512_maskz_loadu_ps(m, x + k), _mm512_maskz_loadu_ps(m, y + k)));
    }
}
#undef TOLVEK_WIDE
#endif

// Gate for the kernels above, whose instructions a processor without AVX-512F cannot execute. Any
// new caller of a wide function has to ask here first.
bool wide() {
#if defined(__x86_64__)
    return wideKernelsAvailable();
#else
    return false;
#endif
}

} // namespace

void expValues(const float* in, float* out, std::int64_t count) {
#if defined(__x86_64__)
    if (wide()) return mapWide<Map::exp>(in, out, count);
#endif
    for (std::int64_t k = 0; k < count; ++k) out[k] = std::exp(in[k]);
}

void sigmoidValues(const float* in, float* out, std::int64_t count) {
#if defined(__x86_64__)
    if (wide()) return mapWide<Map::sigmoid>(in, out, count);
#endif
    for (std::int64_t k = 0; k < count; ++k) out[k] = 1.0f / (1.0f + std::exp(-in[k]));
}

void siluValues(const float* in, float* out, std::int64_t count) {
#if defined(__x86_64__)
    if (wide()) return mapWide<Map::silu>(in, out, count);
#endif
    for (std::int64_t k = 0; k < count; ++k) out[k] = in[k] / (1.0f + std::exp(-in[k]));
}

void scaledAdd(float* y, const float* x, float a, std::int64_t count) {
#if defined(__x86_64__)
    if (wide()) return scaledAddWide(y, x, a, count);
#endif
    for (std::int64_t k = 0; k < count; ++k) y[k] += a * x[k];
}

void softmaxRow(const float* in, float* out, std::int64_t count) {
    // An empty row has no maximum and a sum of zero, so it leaves before the division by that sum.
    if (count <= 0) return;
#if defined(__x86_64__)
    if (wide()) return softmaxWide(in, out, count);
#endif
    float mx = -std::numeric_limits<float>::infinity();
    for (std::int64_t k = 0; k < count; ++k) mx = std::max(mx, in[k]);
    // The sum is kept in double, so that small terms of a long row are not lost beside the large
    // ones.
    double sum = 0.0;
    for (std::int64_t k = 0; k < count; ++k) {
        out[k] = std::exp(in[k] - mx);
        sum += out[k];
    }
    const float inv = static_cast<float>(1.0 / sum);
    for (std::int64_t k = 0; k < count; ++k) out[k] *= inv;
}

void layerNormRow(const float* in, float* out, std::int64_t count, float epsilon, const float* gamma, const float* beta) {
    if (count <= 0) return;
#if defined(__x86_64__)
    if (wide()) return layerNormWide(in, out, count, epsilon, gamma, beta);
#endif
    double mean = 0.0;
    for (std::int64_t k = 0; k < count; ++k) mean += in[k];
    mean /= static_cast<double>(count);
    double var = 0.0;
    for (std::int64_t k = 0; k < count; ++k) var += (in[k] - mean) * (in[k] - mean);
    var /= static_cast<double>(count);
    // epsilon keeps the root above zero for a row of equal values, whose variance is 0.
    const float inv = static_cast<float>(1.0 / std::sqrt(var + epsilon));
    const float m = static_cast<float>(mean);
    for (std::int64_t k = 0; k < count; ++k) {
        float v = (in[k] - m) * inv;
        if (gamma) v *= gamma[k];
        if (beta) v += beta[k];
        out[k] = v;
    }
}

} // namespace tolvek::ml
