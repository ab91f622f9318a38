// The AVX2 tiles of the compact products: 6 rows by 16 columns (12 accumulators), the dot8
// tile with AVX-VNNI or, without it, the same sums from 16-bit products.
#include "platform/ml/CompactKernels.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace tolvek::ml::kernels {

#if defined(__x86_64__)

namespace {

// Enables the instruction sets per function, so the file itself needs no special build flags. The
// helpers carry the same mark as the tiles so that they can be inlined into them. The processor
// must have AVX2, FMA and F16C before marked code is run.
#define TOLVEK_AVX2 __attribute__((target("avx2,fma,f16c")))

// Six rows of two vectors make 12 accumulators; two registers for the weights and one for the
// broadcast activation bring it to 15 of the 16 there are.
constexpr int kRows = 6;
// Two vectors of 8 floats, which is why the loaders fill b0 and b1 and the tiles keep a pair of
// sums per row.
constexpr int kWidth = 16;

// Lanes [0, columns) of an 8-lane vector.
TOLVEK_AVX2 inline __m256i laneMask(int columns) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // The clamp lets callers pass the tile's columns and the same less 8 without a branch: 11
    // columns give all 8 lanes and then lanes 0 to 2, while 5 columns give lanes 0 to 4 and then,
    // from -3, none.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(std::clamp(columns, 0, 8)), lanes);
}

// Lanes outside the mask read as zero without touching their memory, so the right edge of c or
// bias may lie inside a vector.
TOLVEK_AVX2 inline __m256 maskedLoad(const float* p, __m256i mask) { return _mm256_maskload_ps(p, mask); }

// The loaders share one form that floatTile relies on: construction from the tile, the bytes one
// depth step takes in the panel, and a call that yields 16 floats. The codes here stay raw; zero
// point and scale are applied to the finished sums.
struct LoadS8 {
    static constexpr int bytes = kWidth;
    TOLVEK_AVX2 explicit LoadS8(const FloatTile&) {}
    TOLVEK_AVX2 void operator()(const std::uint8_t* p, __m256& b0, __m256& b1) const {
        // Loads exactly 8 codes, so the two loads stay within the 16 bytes of the step.
        b0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
        b1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))));
    }
};

// Also serves the slices that widenSlice has turned into floats, since they have the same
// [span][width] layout.
struct LoadF32 {
    static constexpr int bytes = kWidth * 4;
    TOLVEK_AVX2 explicit LoadF32(const FloatTile&) {}
    TOLVEK_AVX2 void operator()(const std::uint8_t* p, __m256& b0, __m256& b1) const {
        b0 = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
        b1 = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32));
    }
};

struct LoadH16 {
    static constexpr int bytes = kWidth * 2;
    TOLVEK_AVX2 explicit LoadH16(const FloatTile&) {}
    TOLVEK_AVX2 void operator()(const std::uint8_t* p, __m256& b0, __m256& b1) const {
        // Sixteen bytes hold 8 halves, and widening them to fp32 is exact.
        b0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        b1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    }
};

struct LoadB16 {
    static constexpr int bytes = kWidth * 2;
    TOLVEK_AVX2 explicit LoadB16(const FloatTile&) {}
    TOLVEK_AVX2 void operator()(const std::uint8_t* p, __m256& b0, __m256& b1) const {
        // A bfloat16 is the upper half of an fp32, so shifting it up by 16 bits gives the exact
        // value: 0x3F80 becomes 0x3F800000, which is 1.0.
        b0 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 16));
        b1 = _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))), 16));
    }
};

// Tables of up to 8 entries sit in one register. Larger ones are gathered from L1 when a
// product widens its slices, one gather per element rather than one per element and row block.
struct LoadIndex {
    static constexpr int bytes = kWidth;
    __m256 small;
    // The mask keeps the load within a table of fewer than 8 entries; the lanes left over hold
    // zero.
    TOLVEK_AVX2 explicit LoadIndex(const FloatTile& t) : small(_mm256_maskload_ps(t.table, laneMask(t.tableSize))) {}
    TOLVEK_AVX2 void operator()(const std::uint8_t* p, __m256& b0, __m256& b1) const {
        // The permutation looks at the low three bits of an index alone, so index 9 would fetch
        // entry 1. Larger tables must therefore go through widenSlice first.
        b0 = _mm256_permutevar8x32_ps(small, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
        b1 = _mm256_permutevar8x32_ps(small, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))));
    }
};

struct GatherIndex {
    static constexpr int bytes = kWidth;
    const float* table;
    TOLVEK_AVX2 explicit GatherIndex(const FloatTile& t) : table(t.table) {}
    TOLVEK_AVX2 void operator()(const std::uint8_t* p, __m256& b0, __m256& b1) const {
        // Indices are zero-extended, so 200 stays 200 and does not turn negative; the 4 is the
        // size of a float in bytes. Each index must lie inside the table, as the gather does not
        // check it.
        b0 = _mm256_i32gather_ps(table, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))), 4);
        b1 = _mm256_i32gather_ps(table, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))), 4);
    }
};

constexpr int kRegisterTable = 8; // entries of the largest table kept in a register

// Sums a depth slice in registers: each step loads 16 weights once and multiplies them by one
// broadcast activation per row. Memory at c is touched after the loop, where earlier slices are
// added and, on the last slice, zero point, scale and bias follow.
template <class Load, int rows>
TOLVEK_AVX2 void floatTile(const FloatTile& t) {
    const Load load(t);
    __m256 acc0[rows], acc1[rows];
#pragma GCC unroll 6
    for (int r = 0; r < rows; ++r) acc0[r] = acc1[r] = _mm256_setzero_ps();
    const float* ap = t.a;
    const std::uint8_t* bp = t.b;
    for (std::int64_t p = 0; p < t.span; ++p) {
        __m256 b0, b1;
        load(bp, b0, b1);
        bp += Load::bytes;
#pragma GCC unroll 6
        for (int r = 0; r < rows; ++r) {
            const __m256 av = _mm256_broadcast_ss(ap + r);
            acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
            acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
        }
        // The activations are packed with exactly this tile's row count per step, so a block of 4
        // rows must be packed by 4 and not by kRows.
        ap += rows;
    }
    const __m256i m0 = laneMask(t.columns), m1 = laneMask(t.columns - 8);
    // Between slices c holds raw sums. Applying these steps before the last slice would apply them
    // again to sums already corrected.
    const bool zero = t.last && t.zero, scale = t.last && t.scale, bias = t.last && t.bias;
    // Unrolled like the loops above: a loop over the accumulators by index would keep them
    // in memory, and the compiler then stores all of them on every depth step.
#pragma GCC unroll 6
    for (int r = 0; r < rows; ++r) {
        float* row = t.c + r * t.ldc;
        __m256 v0 = acc0[r], v1 = acc1[r];
        // The earlier slices must be added before the corrections below, which hold for the sum
        // over the whole depth.
        if (t.accumulate) {
            v0 = _mm256_add_ps(v0, maskedLoad(row, m0));
            v1 = _mm256_add_ps(v1, maskedLoad(row + 8, m1));
        }
        // Uses sum a*(w - z) = sum a*w - z * sum a. For a = {2, 3}, w = {5, 7} and z = 1 the raw
        // sum is 31, and 31 - 1 * 5 = 26 = 2 * 4 + 3 * 6. The row sum must thus cover the whole
        // depth and not this slice.
        if (zero) {
            const __m256 sum = _mm256_set1_ps(t.rowSum[r]);
            v0 = _mm256_sub_ps(v0, _mm256_mul_ps(_mm256_loadu_ps(t.zero), sum));
            v1 = _mm256_sub_ps(v1, _mm256_mul_ps(_mm256_loadu_ps(t.zero + 8), sum));
        }
        if (scale) {
            // Scale and zero point are loaded whole because they are padded to the panel's width;
            // bias has one value per real column and needs the mask.
            v0 = _mm256_mul_ps(v0, _mm256_loadu_ps(t.scale));
            v1 = _mm256_mul_ps(v1, _mm256_loadu_ps(t.scale + 8));
        }
        if (bias) {
            v0 = _mm256_add_ps(v0, maskedLoad(t.bias, m0));
            v1 = _mm256_add_ps(v1, maskedLoad(t.bias + 8, m1));
        }
        // The masked store leaves whatever follows the tile's last column in c unchanged.
        _mm256_maskstore_ps(row, m0, v0);
        _mm256_maskstore_ps(row + 8, m1, v1);
    }
}

// Picks the instance compiled for the tile's row count, which must be 1 to 6, as rows - 1 indexes
// the tables unchecked. A dot8 tile falls through and leaves c as it was.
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
    case Format::index8: return index8[row](t); // larger tables are widened first
    case Format::dot8: break;
    }
}

// A palette of 8 entries stays in a register; one of 16 is widened.
bool widens(Format format, int tableSize) { return format == Format::index8 && tableSize > kRegisterTable; }

// Writes 16 floats per depth step, so out needs span * 16 of them. For a format other than index8
// nothing is written.
TOLVEK_AVX2 void widenSlice(Format format, const FloatTile& t, float* out) {
    if (format != Format::index8) return;
    const GatherIndex load(t);
    const std::uint8_t* bp = t.b;
    for (std::int64_t p = 0; p < t.span; ++p, bp += GatherIndex::bytes, out += kWidth) {
        __m256 b0, b1;
        load(bp, b0, b1);
        _mm256_storeu_ps(out, b0);
        _mm256_storeu_ps(out + 8, b1);
    }
}

// With activations low + s * code, the sum over (w - z) splits into s * (dot - z * sum of codes) +
// low * columnTerm. Codes {10, 20}, s = 0.5, low = -1, w = {3, 5}, z = 1: dot is 130, columnTerm
// is 6, and 0.5 * (130 - 30) - 6 = 44 = 4 * 2 + 9 * 4. The order of steps is the one DotTile
// states, and regrouping them could change the last bits against the other paths.
template <int rows>
TOLVEK_AVX2 inline void dotEpilogue(const DotTile& t, const __m256i* acc0, const __m256i* acc1) {
    const __m256i m0 = laneMask(t.columns), m1 = laneMask(t.columns - 8);
    for (int r = 0; r < rows; ++r) {
        const RowQuantity& q = t.rowQuantities[r];
        // The sum of codes converts to float exactly up to kMaxDot8Depth: 65536 * 255 = 16711680
        // is below 2^24.
        const __m256 sum = _mm256_set1_ps(static_cast<float>(q.sum)), rowScale = _mm256_set1_ps(q.scale), low = _mm256_set1_ps(q.low);
        __m256 v0 = _mm256_sub_ps(_mm256_cvtepi32_ps(acc0[r]), _mm256_mul_ps(_mm256_loadu_ps(t.zero), sum));
        __m256 v1 = _mm256_sub_ps(_mm256_cvtepi32_ps(acc1[r]), _mm256_mul_ps(_mm256_loadu_ps(t.zero + 8), sum));
        v0 = _mm256_mul_ps(_mm256_loadu_ps(t.scale),
                           _mm256_add_ps(_mm256_mul_ps(rowScale, v0), _mm256_mul_ps(low, _mm256_loadu_ps(t.columnTerm))));
        v1 = _mm256_mul_ps(_mm256_loadu_ps(t.scale + 8),
                           _mm256_add_ps(_mm256_mul_ps(rowScale, v1), _mm256_mul_ps(low, _mm256_loadu_ps(t.columnTerm + 8))));
        if (t.bias) {
            v0 = _mm256_add_ps(v0, maskedLoad(t.bias, m0));
            v1 = _mm256_add_ps(v1, maskedLoad(t.bias + 8, m1));
        }
        float* row = t.c + r * t.ldc;
        _mm256_maskstore_ps(row, m0, v0);
        _mm256_maskstore_ps(row + 8, m1, v1);
    }
}

// Four byte products summed into each 32-bit lane. With AVX-VNNI: the VEX form of vpdpbusd
// (written out, so the accumulator stays in its register and nothing needs AVX-512).
struct DotVnni {
    using Prepared = __m256i;
    // Nothing to prepare; it exists so that dotTile can treat this and Dot16 alike.
    TOLVEK_AVX2 static Prepared prepare(__m256i b) { return b; }
    TOLVEK_AVX2 static __m256i step(__m256i acc, __m256i a, Prepared b) {
        // The operand order matters: in this syntax the middle operand is read as unsigned bytes
        // and the first as signed ones, so swapping a and b would misread codes above 127. The
        // processor must have AVX-VNNI, which the target attribute does not ask for.
        __asm__("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(a), "x"(b));
        return acc;
    }
};

// Without it: unsigned bytes 0 and 2 (1 and 3) of each group times the signed ones, as
// 16-bit pairs summed into 32 bits, which never saturates.
struct Dot16 {
    // The weights of one step widened to 16 bits, made once and shared by the tile's rows.
    struct Prepared {
        __m256i even, odd;
    };
    // Arithmetic shifts keep the signs: the pair 0x03FE gives -2 for the even byte and 3 for the
    // odd one.
    TOLVEK_AVX2 static Prepared prepare(__m256i b) { return {_mm256_srai_epi16(_mm256_slli_epi16(b, 8), 8), _mm256_srai_epi16(b, 8)}; }
    TOLVEK_AVX2 static __m256i step(__m256i acc, __m256i a, const Prepared& b) {
        // The activation codes are unsigned, so they are split with a mask and a logical shift,
        // which fill with zeros.
        const __m256i even = _mm256_and_si256(a, _mm256_set1_epi32(0x00FF00FF)), odd = _mm256_srli_epi16(a, 8);
        return _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(even, b.even), _mm256_madd_epi16(odd, b.odd)));
    }
};

// Takes four depths at a time. acc0 holds the sums of columns 0 to 7 and acc1 those of 8 to 15, as
// whole integers until the epilogue.
template <class Dot, int rows>
TOLVEK_AVX2 void dotTile(const DotTile& t) {
    __m256i acc0[rows], acc1[rows];
#pragma GCC unroll 6
    for (int r = 0; r < rows; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
    const std::uint8_t* ap = t.a;
    const std::uint8_t* bp = t.b;
    for (std::int64_t q = 0; q < t.quads; ++q) {
        const auto b0 = Dot::prepare(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp)));
        const auto b1 = Dot::prepare(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp + 32)));
        bp += 4 * kWidth;
#pragma GCC unroll 6
        for (int r = 0; r < rows; ++r) {
            std::int32_t word;
            // One row's four codes are copied as a word, as the bytes need not be aligned, and
            // broadcast so that they meet the four weights of each column.
            std::memcpy(&word, ap + 4 * r, sizeof word);
            const __m256i av = _mm256_set1_epi32(word);
            acc0[r] = Dot::step(acc0[r], av, b0);
            acc1[r] = Dot::step(acc1[r], av, b1);
        }
        ap += 4 * rows;
    }
    dotEpilogue<rows>(t, acc0, acc1);
}

// Without dot-product instructions, on centred codes s (|s| <= 127): |b| times sign(s, b) by
// vpmaddubsw, whose two products a lane (each at most 128 * 127) never saturate, then
// vpmaddwd by ones: four instructions for 32 byte products where Dot16 takes six, and no
// widened copies of the weights. Passes of three rows keep the accumulators, the weights and
// their sizes in the sixteen registers.
template <int rows>
TOLVEK_AVX2 void centredPass(const std::uint8_t* ap, std::int64_t stride, const std::uint8_t* bp, std::int64_t quads, __m256i* out0,
                             __m256i* out1) {
    __m256i acc0[rows], acc1[rows];
#pragma GCC unroll 3
    for (int r = 0; r < rows; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::int64_t q = 0; q < quads; ++q) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp + 32));
        // The size of -128 comes out as the byte 0x80, which vpmaddubsw reads as unsigned 128, so
        // that weight needs no special case.
        const __m256i size0 = _mm256_abs_epi8(b0), size1 = _mm256_abs_epi8(b1);
        bp += 4 * kWidth;
#pragma GCC unroll 3
        for (int r = 0; r < rows; ++r) {
            std::int32_t word;
            std::memcpy(&word, ap + 4 * r, sizeof word);
            const __m256i av = _mm256_set1_epi32(word);
            // Moving the sign of b onto the code keeps the product: b = -3 and s = 5 give 3 * -5 =
            // -15, and b = 0 gives 0. A pair reaches at most 2 * 128 * 127 = 32512, within 16
            // bits, whereas codes up to 255 could reach 65280. A code of -128 must not occur,
            // since its negation does not fit a byte.
            acc0[r] = _mm256_add_epi32(acc0[r], _mm256_madd_epi16(_mm256_maddubs_epi16(size0, _mm256_sign_epi8(av, b0)), ones));
            acc1[r] = _mm256_add_epi32(acc1[r], _mm256_madd_epi16(_mm256_maddubs_epi16(size1, _mm256_sign_epi8(av, b1)), ones));
        }
        // The stride is that of the whole tile, since a pass may cover just some of its rows.
        ap += stride;
    }
#pragma GCC unroll 3
    for (int r = 0; r < rows; ++r) out0[r] = acc0[r], out1[r] = acc1[r];
}

template <int rows>
TOLVEK_AVX2 void centredTile(const DotTile& t) {
    __m256i acc0[rows], acc1[rows];
    // Six rows run as 3 and 3, five as 3 and 2, and up to three in a single pass.
    constexpr int first = rows < 3 ? rows : 3;
    centredPass<first>(t.a, 4 * rows, t.b, t.quads, acc0, acc1);
    // Starts at the fourth row's codes and goes through the same panel again from its beginning.
    if constexpr (rows > first) centredPass<rows - first>(t.a + 4 * first, 4 * rows, t.b, t.quads, acc0 + first, acc1 + first);
    // Back to the sums of the codes as quantised: each row's offset times the column's sum.
    const __m256i sum0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.columnSum));
    const __m256i sum1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.columnSum + 8));
    for (int r = 0; r < rows; ++r) {
        // Codes {130, 200} with offset 128 are held as {2, 72}; with weights {3, 1} they give 78,
        // and 78 + 128 * 4 = 590 = 130 * 3 + 200. columnSum is the plain sum of the weight codes,
        // without the zero point that columnTerm includes.
        const __m256i offset = _mm256_set1_epi32(t.rowQuantities[r].offset);
        acc0[r] = _mm256_add_epi32(acc0[r], _mm256_mullo_epi32(offset, sum0));
        acc1[r] = _mm256_add_epi32(acc1[r], _mm256_mullo_epi32(offset, sum1));
    }
    dotEpilogue<rows>(t, acc0, acc1);
}

void dotTileFor(const DotTile& t, bool dotInstructions) {
    static const auto vnni = rowTable<kRows>([]<int r>() { return &dotTile<DotVnni, r>; });
    static const auto plain = rowTable<kRows>([]<int r>() { return &dotTile<Dot16, r>; });
    static const auto centred = rowTable<kRows>([]<int r>() { return &centredTile<r>; });
    const auto row = static_cast<std::size_t>(t.rows - 1);
    // Dot instructions take precedence over centred, so a tile with centred codes must come with
    // dotInstructions false: the VNNI tile reads codes as unsigned and adds no offset back.
    if (dotInstructions) vnni[row](t);
    else (t.centred ? centred : plain)[row](t);
}

TOLVEK_AVX2 void rowRange(const float* x, std::int64_t count, float& low, float& high) {
    // These starting values are what the caller gets for an empty row or one of NaNs alone.
    __m256 lo = _mm256_set1_ps(__builtin_inff()), hi = _mm256_set1_ps(-__builtin_inff());
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        lo = _mm256_min_ps(v, lo); // a NaN operand yields the second one: the running value
        hi = _mm256_max_ps(v, hi);
    }
    alignas(32) float l[8], h[8];
    _mm256_store_ps(l, lo);
    _mm256_store_ps(h, hi);
    low = l[0], high = h[0];
    for (int j = 1; j < 8; ++j) low = std::min(low, l[j]), high = std::max(high, h[j]);
    for (; i < count; ++i) {
        // Comparisons with NaN are false, so the tail leaves NaNs out just as the vector loop
        // does.
        if (x[i] < low) low = x[i];
        if (x[i] > high) high = x[i];
    }
}

TOLVEK_AVX2 std::int32_t quantizeRow(const float* x, std::int64_t count, float low, float inverse, std::uint8_t* codes) {
    const __m256 lo = _mm256_set1_ps(low), inv = _mm256_set1_ps(inverse), zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    __m256i sums = _mm256_setzero_si256();
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), lo), inv);
        v = _mm256_min_ps(_mm256_max_ps(v, zero), top); // NaN gives 0 (the second operand)
        // Rounds by the current mode, by default to the nearest with ties to even: 2.5 gives 2 and
        // 3.5 gives 4.
        const __m256i n = _mm256_cvtps_epi32(v);
        sums = _mm256_add_epi32(sums, n);
        // The halves are packed as two 128-bit vectors to keep the codes in order; a 256-bit pack
        // works within each half and would interleave them. The values are already within 0 to
        // 255, so the packing cuts nothing off.
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + i), _mm_packus_epi16(words, words));
    }
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    std::int32_t sum = 0;
    for (std::int32_t lane : lanes) sum += lane;
    for (; i < count; ++i) {
        float v = (x[i] - low) * inverse;
        // Written so that a NaN fails the comparison and becomes 0, as in the vector loop.
        v = v > 0.0f ? v : 0.0f;
        v = v < 255.0f ? v : 255.0f;
        // Rounds as the vector conversion does, so a value's code does not depend on its place in
        // the row; a plain cast would turn 2.7 into 2.
        codes[i] = static_cast<std::uint8_t>(_mm_cvtss_si32(_mm_set_ss(v)));
        sum += codes[i];
    }
    return sum;
}

} // namespace

// The values follow the order of KernelSet's fields; the final true announces that the tiles
// without dot instructions prefer centred codes. The set is static, so the pointer stays valid.
// The processor is not tested here, so the caller must know that it can run these kernels.
const KernelSet* avx2Kernels() {
    static const KernelSet set{kRows, kWidth, floatTileFor, dotTileFor, rowRange, quantizeRow, widens, widenSlice, true};
    return &set;
}

#else

const KernelSet* avx2Kernels() { return nullptr; }

#endif

} // namespace tolvek::ml::kernels
