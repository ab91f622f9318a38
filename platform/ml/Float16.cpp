/*
 * Converts between fp32 and binary16, either one value at a time with integer arithmetic on the
 * bit patterns or a whole row at once. The row functions ask once whether the processor has F16C;
 * with it they convert eight values per step and leave the last few to the scalar functions,
 * without it they loop over the scalar functions alone. That cached answer is the only state
 * shared between calls.
 */
#include "platform/ml/Float16.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tolvek::ml {

std::uint16_t floatToHalf(float value) {
    std::uint32_t x;
    std::memcpy(&x, &value, sizeof x);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t exponent = (x >> 23) & 0xffu;
    std::uint32_t mantissa = x & 0x7fffffu;
    if (exponent == 0xff) {
        // Infinity stays infinity; every NaN stays a quiet NaN.
        return static_cast<std::uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u | (mantissa >> 13) : 0u));
    }
    // Moves the exponent from fp32's bias of 127 to binary16's 15, so 1.0f, stored with 127, gets
    // e = 15. From 31 up the value becomes infinity; from 0 down it needs a subnormal.
    int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (e <= 0) {
        // Below 2^-25, half the smallest subnormal, values round to a zero that keeps its sign;
        // fp32 zeros end here too. 2^-25 itself has e = -10, is a tie, and goes to the even 0
        // further down.
        if (e < -10) return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000u;
        // Binary16 subnormals count units of 2^-24, which fixes the shift: 2^-15 has e = 0, and
        // 0x800000 >> 14 gives 0x200.
        const int shift = 14 - e;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
        const std::uint32_t midpoint = 1u << (shift - 1);
        if (rest > midpoint || (rest == midpoint && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    // 65520 gives 0x7bff here with a rest of 0x1000, a tie on an odd value, so it rounds up to
    // 0x7c00, infinity.
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half; // may carry into the exponent: correct
    return static_cast<std::uint16_t>(sign | half);
}

float halfToFloat(std::uint16_t bits) {
    const std::uint32_t sign = (static_cast<std::uint32_t>(bits) & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t mantissa = bits & 0x3ffu;
    std::uint32_t x;
    if (exponent == 0) {
        if (mantissa == 0) {
            x = sign;
        } else {
            // Shifts until the implicit bit appears, which a nonzero mantissa guarantees: 0x0001
            // takes ten shifts, taking the exponent from 113 to 103, or 2^-24.
            exponent = 127 - 15 + 1;
            while ((mantissa & 0x400u) == 0) {
                mantissa <<= 1;
                --exponent;
            }
            x = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
        }
    } else if (exponent == 31) {
        x = sign | 0x7f800000u | (mantissa << 13);
    } else {
        x = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &x, sizeof f);
    return f;
}

#if defined(__x86_64__)
namespace {
bool hasF16c() {
    static const bool yes = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        const bool osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
        return osxsave && avx && f16c;
    }();
    return yes;
}

// The target attribute allows these instructions in this function alone, so call it only after
// hasF16c() has said yes.
__attribute__((target("avx,f16c"))) void floatsToHalvesF16c(const float* s, std::uint16_t* d, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(s + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), h);
    }
    for (; i < n; ++i) d[i] = floatToHalf(s[i]);
}

__attribute__((target("avx,f16c"))) void halvesToFloatsF16c(const std::uint16_t* s, float* d, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm256_storeu_ps(d + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) d[i] = halfToFloat(s[i]);
}
} // namespace
#endif

void floatsToHalves(const float* source, std::uint16_t* destination, std::size_t count) {
#if defined(__x86_64__)
    if (hasF16c()) return floatsToHalvesF16c(source, destination, count);
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void halvesToFloats(const std::uint16_t* source, float* destination, std::size_t count) {
#if defined(__x86_64__)
    if (hasF16c()) return halvesToFloatsF16c(source, destination, count);
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

} // namespace tolvek::ml
