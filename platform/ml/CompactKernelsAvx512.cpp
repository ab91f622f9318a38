// The AVX-512 tiles of the compact products: 12 rows by 32 columns (24 accumulators), the
// dot8 tile with VNNI (vpdpbusd) or, without it, the same sums from 16-bit products.
#include "platform/ml/CompactKernels.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
// The compiler's own masked loads pass an "undefined" vector as the merge source.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace tolvek::ml::kernels {

#if defined(__x86_64__)

namespace {

// Turned on function by function, so the rest of the file asks nothing more of the processor. VNNI
// is not in the list; its one instruction is reached through inline assembly.
#define TOLVEK_WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

// Of the 32 vector registers, 24 accumulators leave 8 for the two weight vectors, the broadcast
// value and temporaries.
constexpr int kRows = 12;
constexpr int kWidth = 32;

// Each tile calls this once per 16-column half, so counts below 0 and above 16 are normal and must
// not reach the shift. For 20 columns the halves get 0xFFFF and 0x000F; for 10 they get 0x03FF
// and, from 10 - 16 = -6, 0.
TOLVEK_WIDE inline __mmask16 lowMask(int columns) {
    return columns >= 16  ? static_cast<__mmask16>(0xFFFF)
           : columns <= 0 ? static_cast<__mmask16>(0)
                          : static_cast<__mmask16>((1u << columns) - 1u);
}

// The loaders share one shape so that floatTile can take any of them: built from the tile, then
// called once per depth step to turn `bytes` packed bytes into 32 floats.
struct LoadF32 {
    static constexpr int bytes = kWidth * 4;
    TOLVEK_WIDE explicit LoadF32(const FloatTile&) {}
    TOLVEK_WIDE void operator()(const std::uint8_t* p, __m512& b0, __m512& b1) const {
        b0 = _mm512_loadu_ps(p);
        b1 = _mm512_loadu_ps(p + 64);
    }
};

// Gives the raw codes as floats. Zero point and scale are left to the end of floatTile, where they
// cost one step per tile instead of one per depth.
struct LoadS8 {
    static constexpr int bytes = kWidth;
    TOLVEK_WIDE explicit LoadS8(const FloatTile&) {}
    TOLVEK_WIDE void operator()(const std::uint8_t* p, __m512& b0, __m512& b1) const {
        b0 = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        b1 = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))));
    }
};

struct LoadH16 {
    static constexpr int bytes = kWidth * 2;
    TOLVEK_WIDE explicit LoadH16(const FloatTile&) {}
    TOLVEK_WIDE void operator()(const std::uint8_t* p, __m512& b0, __m512& b1) const {
        b0 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        b1 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    }
};

// A bf16 value is the upper half of a 32-bit float, so a shift is the whole conversion: 0x3F80
// becomes 0x3F800000, which is 1.0.
struct LoadB16 {
    static constexpr int bytes = kWidth * 2;
    TOLVEK_WIDE explicit LoadB16(const FloatTile&) {}
    TOLVEK_WIDE void operator()(const std::uint8_t* p, __m512& b0, __m512& b1) const {
        b0 =
            _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), 16));
        b1 = _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))), 16));
    }
};

// Tables of up to 16 entries sit in one register; larger ones are gathered from L1.
struct LoadIndex {
    static constexpr int bytes = kWidth;
    const float* table;
    __m512 small;
    bool inRegister;
    TOLVEK_WIDE explicit LoadIndex(const FloatTile& t) : table(t.table), inRegister(t.tableSize <= 16) {
        // The mask keeps the load inside a table shorter than 16 entries. For a larger table this
        // reads the first 16, which then go unused.
        small = _mm512_maskz_loadu_ps(lowMask(t.tableSize), t.table);
    }
    TOLVEK_WIDE void operator()(const std::uint8_t* p, __m512& b0, __m512& b1) const {
        const __m512i i0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const __m512i i1 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
        if (inRegister) {
            // The permute looks only at the low four bits of each index, which is enough for 16
            // entries.
            b0 = _mm512_permutexvar_ps(i0, small);
            b1 = _mm512_permutexvar_ps(i1, small);
        } else {
            // The gather has no bounds check, so each index byte must be below the table size.
            b0 = _mm512_i32gather_ps(i0, table, 4);
            b1 = _mm512_i32gather_ps(i1, table, 4);
        }
    }
};

// Multiplies one tile over `span` depth steps. A product may be cut along its depth: `accumulate`
// adds the partial sums already in c, and only the `last` piece applies zero point, scale and
// bias. Applying them earlier would scale some partial sums twice.
template <class Load, int rows>
TOLVEK_WIDE void floatTile(const FloatTile& t) {
    const Load load(t);
    __m512 acc0[rows], acc1[rows];
#pragma GCC unroll 12
    for (int r = 0; r < rows; ++r) acc0[r] = acc1[r] = _mm512_setzero_ps();
    const float* ap = t.a;
    const std::uint8_t* bp = t.b;
    // Both inputs are read strictly forward: `rows` values of a and a full 32 columns of b per
    // step, so b must be padded to full width even when the tile has fewer columns.
    for (std::int64_t p = 0; p < t.span; ++p) {
        __m512 b0, b1;
        load(bp, b0, b1);
        bp += Load::bytes;
#pragma GCC unroll 12
        for (int r = 0; r < rows; ++r) {
            const __m512 av = _mm512_set1_ps(ap[r]);
            acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
            acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
        }
        ap += rows;
    }
    const __mmask16 m0 = lowMask(t.columns), m1 = lowMask(t.columns - 16);
    const bool zero = t.last && t.zero, scale = t.last && t.scale, bias = t.last && t.bias;
    // Zero points and scales are loaded unmasked and need 32 readable floats whatever `columns`
    // is. The bias below is masked and may end at the tile's last column.
    const __m512 z0 = zero ? _mm512_loadu_ps(t.zero) : _mm512_setzero_ps(),
                 z1 = zero ? _mm512_loadu_ps(t.zero + 16) : _mm512_setzero_ps();
    const __m512 s0 = scale ? _mm512_loadu_ps(t.scale) : _mm512_setzero_ps(),
                 s1 = scale ? _mm512_loadu_ps(t.scale + 16) : _mm512_setzero_ps();
    const __m512 c0 = bias ? _mm512_maskz_loadu_ps(m0, t.bias) : _mm512_setzero_ps();
    const __m512 c1 = bias ? _mm512_maskz_loadu_ps(m1, t.bias + 16) : _mm512_setzero_ps();
#pragma GCC unroll 12
    for (int r = 0; r < rows; ++r) {
        float* row = t.c + r * t.ldc;
        __m512 v0 = acc0[r], v1 = acc1[r];
        if (t.accumulate) {
            v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, row));
            v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, row + 16));
        }
        // Uses sum(a * (code - zero)) = sum(a * code) - zero * sum(a), so rowSum must cover the
        // whole depth, not just this span. With a = {2, 3}, codes {5, 7}, zero 1 and scale 0.5: 31
        // - 1 * 5 = 26, and 26 * 0.5 = 13.
        if (zero) {
            const __m512 sum = _mm512_set1_ps(t.rowSum[r]);
            v0 = _mm512_sub_ps(v0, _mm512_mul_ps(z0, sum));
            v1 = _mm512_sub_ps(v1, _mm512_mul_ps(z1, sum));
        }
        if (scale) {
            v0 = _mm512_mul_ps(v0, s0);
            v1 = _mm512_mul_ps(v1, s1);
        }
        if (bias) {
            v0 = _mm512_add_ps(v0, c0);
            v1 = _mm512_add_ps(v1, c1);
        }
        // The masks leave c beyond the tile's columns untouched, which matters at the right edge,
        // where the next row's values may follow directly.
        _mm512_mask_storeu_ps(row, m0, v0);
        _mm512_mask_storeu_ps(row + 16, m1, v1);
    }
}

// Picks the tile compiled for this format and row count; t.rows must be 1 to 12, as it indexes the
// table unchecked. dot8 writes nothing here and goes through dotTileFor.
void floatTileFor(Format format, const FloatTile& t) {
    static const auto f32 = rowTable<kRows>([]<int r>() { return &floatTile<LoadF32, r>; });
    static const auto s8 = rowTable<kRows>([]<int r>() { return &floatTile<LoadS8, r>; });
    static const auto h16 = rowTable<kRows>([]<int r>() { return &floatTile<LoadH16, r>; });
    static const auto b16 = rowTable<kRows>([]<int r>() { return &floatTile<LoadB16, r>; });
    static const auto index8 = rowTable<kRows>([]<int r>() { return &floatTile<LoadIndex, r>; });
    const auto row = static_cast<std::size_t>(t.rows - 1);
    switch (format) {
    case Format::f32: return f32[row](t);
    case Format::s8: return s8[row](t);
    case Format::h16: return h16[row](t);
    case Format::b16: return b16[row](t);
    case Format::index8: return index8[row](t);
    case Format::dot8: break;
    }
}

// The dot8 epilogue, in the order every path evaluates it.
template <int rows>
TOLVEK_WIDE inline void dotEpilogue(const DotTile& t, const __m512i* acc0, const __m512i* acc1) {
    const __mmask16 m0 = lowMask(t.columns), m1 = lowMask(t.columns - 16);
    const __m512 s0 = _mm512_loadu_ps(t.scale), s1 = _mm512_loadu_ps(t.scale + 16);
    const __m512 z0 = _mm512_loadu_ps(t.zero), z1 = _mm512_loadu_ps(t.zero + 16);
    const __m512 ct0 = _mm512_loadu_ps(t.columnTerm), ct1 = _mm512_loadu_ps(t.columnTerm + 16);
    const __m512 c0 = t.bias ? _mm512_maskz_loadu_ps(m0, t.bias) : _mm512_setzero_ps();
    const __m512 c1 = t.bias ? _mm512_maskz_loadu_ps(m1, t.bias + 16) : _mm512_setzero_ps();
    for (int r = 0; r < rows; ++r) {
        const RowQuantity& q = t.rowQuantities[r];
        const __m512 sum = _mm512_set1_ps(static_cast<float>(q.sum)), rowScale = _mm512_set1_ps(q.scale), low = _mm512_set1_ps(q.low);
        __m512 v0 = _mm512_sub_ps(_mm512_cvtepi32_ps(acc0[r]), _mm512_mul_ps(z0, sum));
        __m512 v1 = _mm512_sub_ps(_mm512_cvtepi32_ps(acc1[r]), _mm512_mul_ps(z1, sum));
        // With x taken as low + scale * code, the product is s * (scale * (dot - zero * sum) + low
        // * columnTerm), where columnTerm must be the column's sum of (w - zero). For codes {10,
        // 20}, scale 0.1, low -1, w {3, 2}, zero 1 and s 0.5: dot is 70, 0.1 * (70 - 30) = 4, 4 -
        // 3 = 1, and the result is 0.5.
        v0 = _mm512_mul_ps(s0, _mm512_add_ps(_mm512_mul_ps(rowScale, v0), _mm512_mul_ps(low, ct0)));
        v1 = _mm512_mul_ps(s1, _mm512_add_ps(_mm512_mul_ps(rowScale, v1), _mm512_mul_ps(low, ct1)));
        if (t.bias) {
            v0 = _mm512_add_ps(v0, c0);
            v1 = _mm512_add_ps(v1, c1);
        }
        float* row = t.c + r * t.ldc;
        _mm512_mask_storeu_ps(row, m0, v0);
        _mm512_mask_storeu_ps(row + 16, m1, v1);
    }
}

// Four byte products summed into each 32-bit lane. With VNNI: vpdpbusd, written out so the
// accumulator stays in its register (the compiler's own form copies every accumulator
// through the stack on each step).
struct DotVnni {
    using Prepared = __m512i;
    TOLVEK_WIDE static Prepared prepare(__m512i b) { return b; }
    TOLVEK_WIDE static __m512i step(__m512i acc, __m512i a, Prepared b) {
        // The operands are not interchangeable: a is read as unsigned bytes and b as signed ones.
        __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
        return acc;
    }
};

// Without it: unsigned bytes 0 and 2 (1 and 3) of each group times the signed ones, as
// 16-bit pairs summed into 32 bits, which never saturates.
struct Dot16 {
    struct Prepared {
        __m512i even, odd;
    };
    // Sign-extends both bytes of each 16-bit pair. For 0x03FE, the left shift drops the 3 and the
    // arithmetic right shift makes 0xFE into -2; the odd half is 3. Done once per weight vector
    // and reused by all rows.
    TOLVEK_WIDE static Prepared prepare(__m512i b) { return {_mm512_srai_epi16(_mm512_slli_epi16(b, 8), 8), _mm512_srai_epi16(b, 8)}; }
    TOLVEK_WIDE static __m512i step(__m512i acc, __m512i a, const Prepared& b) {
        const __m512i even = _mm512_and_si512(a, _mm512_set1_epi32(0x00FF00FF)), odd = _mm512_srli_epi16(a, 8);
        return _mm512_add_epi32(acc, _mm512_add_epi32(_mm512_madd_epi16(even, b.even), _mm512_madd_epi16(odd, b.odd)));
    }
};

// Covers the whole depth in one call, four depths per step, and overwrites c. One step adds at
// most 4 * 255 * 128 = 130560 in magnitude to a 32-bit lane, so the sums rely on the depth limit
// in useDot8.
template <class Dot, int rows>
TOLVEK_WIDE void dotTile(const DotTile& t) {
    __m512i acc0[rows], acc1[rows];
#pragma GCC unroll 12
    for (int r = 0; r < rows; ++r) acc0[r] = acc1[r] = _mm512_setzero_si512();
    const std::uint8_t* ap = t.a;
    const std::uint8_t* bp = t.b;
    for (std::int64_t q = 0; q < t.quads; ++q) {
        const auto b0 = Dot::prepare(_mm512_loadu_si512(bp));
        const auto b1 = Dot::prepare(_mm512_loadu_si512(bp + 64));
        bp += 4 * kWidth;
#pragma GCC unroll 12
        for (int r = 0; r < rows; ++r) {
            std::int32_t word;
            // A row's four codes travel as one word, repeated in each lane against a different
            // column's four weights.
            std::memcpy(&word, ap + 4 * r, sizeof word);
            const __m512i av = _mm512_set1_epi32(word);
            acc0[r] = Dot::step(acc0[r], av, b0);
            acc1[r] = Dot::step(acc1[r], av, b1);
        }
        ap += 4 * rows;
    }
    dotEpilogue<rows>(t, acc0, acc1);
}

// Pass true only where the processor has AVX-512 VNNI. Both variants form the same integer sums,
// so the choice affects speed alone.
void dotTileFor(const DotTile& t, bool dotInstructions) {
    static const auto vnni = rowTable<kRows>([]<int r>() { return &dotTile<DotVnni, r>; });
    static const auto wide16 = rowTable<kRows>([]<int r>() { return &dotTile<Dot16, r>; });
    (dotInstructions ? vnni : wide16)[static_cast<std::size_t>(t.rows - 1)](t);
}

// An empty row, or one of nothing but NaN, gives low = +infinity and high = -infinity, which the
// caller has to handle.
TOLVEK_WIDE void rowRange(const float* x, std::int64_t count, float& low, float& high) {
    __m512 lo = _mm512_set1_ps(__builtin_inff()), hi = _mm512_set1_ps(-__builtin_inff());
    for (std::int64_t i = 0; i < count; i += 16) {
        const __mmask16 m = lowMask(static_cast<int>(std::min<std::int64_t>(16, count - i)));
        const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        // A NaN operand yields the second one: the running value stays.
        lo = _mm512_mask_min_ps(lo, m, v, lo);
        // Lanes outside the mask keep the running value; otherwise the zeros filled in by the
        // masked load would widen the range.
        hi = _mm512_mask_max_ps(hi, m, v, hi);
    }
    low = _mm512_reduce_min_ps(lo);
    high = _mm512_reduce_max_ps(hi);
}

// Stores round((x - low) * inverse), held to 0..255, and returns the sum of the codes, which the
// epilogue needs for the zero point. With low -1 and inverse 100, 0.5 becomes 150.
TOLVEK_WIDE std::int32_t quantizeRow(const float* x, std::int64_t count, float low, float inverse, std::uint8_t* codes) {
    const __m512 lo = _mm512_set1_ps(low), inv = _mm512_set1_ps(inverse), zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.0f);
    __m512i sum = _mm512_setzero_si512();
    for (std::int64_t i = 0; i < count; i += 16) {
        const __mmask16 m = lowMask(static_cast<int>(std::min<std::int64_t>(16, count - i)));
        __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), lo), inv);
        v = _mm512_min_ps(_mm512_max_ps(v, zero), top); // NaN gives 0 (the second operand)
        // Masked again because an absent lane was loaded as 0 and would count as (0 - low) *
        // inverse, 100 in that example, in the sum.
        const __m512i n = _mm512_maskz_cvtps_epi32(m, v);
        sum = _mm512_add_epi32(sum, n);
        _mm_mask_storeu_epi8(codes + i, m, _mm512_cvtepi32_epi8(n));
    }
    return _mm512_reduce_add_epi32(sum);
}

} // namespace

// Does not look at the processor itself; the caller must have settled on the AVX-512 path first.
// The set lives as long as the process.
const KernelSet* avx512Kernels() {
    static const KernelSet set{kRows, kWidth, floatTileFor, dotTileFor, rowRange, quantizeRow};
    return &set;
}

#else

// packedForPath tests for null before it packs, and apply then falls back to referenceProduct.
const KernelSet* avx512Kernels() { return nullptr; }

#endif

} // namespace tolvek::ml::kernels
