#include "platform/ml/PackedGemm.h"

#include "platform/ml/KernelPath.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Tensor.h"
#include "platform/ml/Threading.h"

#include <algorithm>
#include <array>
#include <utility>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvek::ml {

namespace {

constexpr std::int64_t kPanel = 32; // columns per weight panel (two 16-float registers)
constexpr std::int64_t kRows = 12;  // rows per micro-tile: 24 accumulators
constexpr std::int64_t kDepth = 512; // products summed per pass, so a tile's operands stay in cache

// Panels come from the tensor storage pool: operands packed during a prediction (attention's
// keys and values) reuse the same blocks every call instead of mapping fresh pages.
std::shared_ptr<float> alignedFloats(std::int64_t count) {
    auto storage = std::make_shared<rt::Tensor>(rt::Tensor::empty(rt::DType::f32, {std::max<std::int64_t>(count, 16)}));
    float* p = storage->f();
    return std::shared_ptr<float>(std::move(storage), p);
}

#if defined(__x86_64__)
// One tile: rows x 32 columns of c from a packed row block ([k][rows]) and a weight panel
// ([k][32]). Only `columns` columns are stored; with `accumulate` the tile adds to c.
template <int rows>
__attribute__((target("avx512f"))) void tile(const float* ap, const float* bp, std::int64_t k, float* c, std::int64_t ldc,
                                             const float* bias, int columns, bool accumulate) {
    __m512 acc0[rows], acc1[rows];
#pragma GCC unroll 12
    for (int r = 0; r < rows; ++r) acc0[r] = acc1[r] = _mm512_setzero_ps();
    for (std::int64_t p = 0; p < k; ++p) {
        const __m512 b0 = _mm512_load_ps(bp);
        const __m512 b1 = _mm512_load_ps(bp + 16);
        bp += kPanel;
#pragma GCC unroll 12
        for (int r = 0; r < rows; ++r) {
            const __m512 av = _mm512_set1_ps(ap[r]);
            acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
            acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
        }
        ap += rows;
    }
    const __mmask16 m0 = columns >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << columns) - 1u);
    const __mmask16 m1 = columns >= 32 ? 0xFFFF : columns <= 16 ? 0 : static_cast<__mmask16>((1u << (columns - 16)) - 1u);
    if (accumulate) {
#pragma GCC unroll 12
        for (int r = 0; r < rows; ++r) {
            _mm512_mask_storeu_ps(c + r * ldc, m0, _mm512_add_ps(acc0[r], _mm512_maskz_loadu_ps(m0, c + r * ldc)));
            _mm512_mask_storeu_ps(c + r * ldc + 16, m1, _mm512_add_ps(acc1[r], _mm512_maskz_loadu_ps(m1, c + r * ldc + 16)));
        }
        return;
    }
    const __m512 bias0 = bias ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
    const __m512 bias1 = bias ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
#pragma GCC unroll 12
    for (int r = 0; r < rows; ++r) {
        _mm512_mask_storeu_ps(c + r * ldc, m0, _mm512_add_ps(acc0[r], bias0));
        _mm512_mask_storeu_ps(c + r * ldc + 16, m1, _mm512_add_ps(acc1[r], bias1));
    }
}

using TileFunction = void (*)(const float*, const float*, std::int64_t, float*, std::int64_t, const float*, int, bool);

template <int... rows>
constexpr std::array<TileFunction, sizeof...(rows)> tiles(std::integer_sequence<int, rows...>) {
    return {&tile<rows + 1>...};
}
#endif

} // namespace

bool wideKernelsAvailable() { return kernelPath() == KernelPath::avx512; }

void disableWideKernels(bool value) { forceKernelPath(value ? KernelPath::avx2 : KernelPath::automatic); }

namespace {

// Panels of 32 columns of W = [n, k]; `at(col, p)` reads W[col][p] for col < n.
template <class Read>
std::shared_ptr<const PackedWeights> pack(std::int64_t n, std::int64_t k, bool rowsOfW, Read at) {
    if (!wideKernelsAvailable() || n <= 0 || k <= 0) return nullptr;
    auto packed = std::make_shared<PackedWeights>();
    packed->n = n;
    packed->k = k;
    const std::int64_t panels = (n + kPanel - 1) / kPanel;
    packed->panels = alignedFloats(panels * k * kPanel);
    float* out = packed->panels.get();
    parallelRange(panels, 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t panel = lo; panel < hi; ++panel) {
            float* dst = out + panel * k * kPanel;
            const std::int64_t columns = std::min(kPanel, n - panel * kPanel);
            if (!rowsOfW) {
                // The source holds W's columns as rows: each depth step is one contiguous run.
                for (std::int64_t p = 0; p < k; ++p) {
                    for (std::int64_t j = 0; j < columns; ++j) dst[p * kPanel + j] = at(panel * kPanel + j, p);
                    for (std::int64_t j = columns; j < kPanel; ++j) dst[p * kPanel + j] = 0.0f;
                }
                continue;
            }
            // Short runs of each weight row at a time: whole cache lines in, a small region out.
            for (std::int64_t p0 = 0; p0 < k; p0 += 64) {
                const std::int64_t p1 = std::min(k, p0 + 64);
                for (std::int64_t j = 0; j < kPanel; ++j) {
                    const std::int64_t col = panel * kPanel + j;
                    for (std::int64_t p = p0; p < p1; ++p) dst[p * kPanel + j] = j < columns ? at(col, p) : 0.0f;
                }
            }
        }
    });
    return packed;
}

} // namespace

std::shared_ptr<const PackedWeights> packWeights(const float* weights, std::int64_t n, std::int64_t k, std::int64_t ldw) {
    if (ldw <= 0) ldw = k;
    return pack(n, k, true, [&](std::int64_t col, std::int64_t p) { return weights[col * ldw + p]; });
}

std::shared_ptr<const PackedWeights> packRightOperand(const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb) {
    return pack(n, k, false, [&](std::int64_t col, std::int64_t p) { return b[p * ldb + col]; });
}

void packedLinear(const float* a, std::int64_t m, const PackedWeights& w, const float* bias, float* c) {
#if defined(__x86_64__)
    static const auto table = tiles(std::make_integer_sequence<int, kRows>());
    const std::int64_t k = w.k, n = w.n;
    if (m <= 0) return;
    // Rows in blocks of 12, stored depth slice by depth slice (every block's part of one
    // slice together, so a slice is one contiguous stretch of memory) and k-major within a
    // block, so a tile reads its row values in sequence.
    const std::int64_t blocks = (m + kRows - 1) / kRows;
    auto sliceBase = [&](std::int64_t depth) { return depth * blocks * kRows; };
    // Scratch from the tensor storage pool: the same size comes back every call.
    const rt::Tensor packedA = rt::Tensor::empty(rt::DType::f32, {blocks * kRows * k});
    float* pa = packedA.f();
    const auto packRows = [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t block = lo; block < hi; ++block) {
            const std::int64_t rows = std::min(kRows, m - block * kRows);
            for (std::int64_t depth = 0; depth < k; depth += kDepth) {
                const std::int64_t span = std::min(kDepth, k - depth);
                float* dst = pa + sliceBase(depth) + block * kRows * span;
                const float* src = a + block * kRows * k + depth;
                // Short runs of each row at a time: whole cache lines in, a small region out.
                for (std::int64_t p0 = 0; p0 < span; p0 += 64) {
                    const std::int64_t p1 = std::min(span, p0 + 64);
                    for (std::int64_t r = 0; r < rows; ++r)
                        for (std::int64_t p = p0; p < p1; ++p) dst[p * rows + r] = src[r * k + p];
                }
            }
        }
    };
    if (m * k < (1 << 16)) packRows(0, blocks);
    else parallelRange(blocks, 2, packRows);
    const std::int64_t panels = (n + kPanel - 1) / kPanel;
    const bool serial = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) < 2.0e6;
    // Work items are (panel, row part) pairs. Panels alone keep every thread busy for wide
    // products; with few panels per thread (a narrow layer on many cores) the rows are split
    // too, in parts of at least two blocks, so no thread waits on a last lone panel.
    const std::int64_t threads = serial ? 1 : threadCount();
    std::int64_t rowParts = 1;
    if (panels < 4 * threads) rowParts = std::clamp<std::int64_t>((4 * threads + panels - 1) / panels, 1, (blocks + 1) / 2);
    const std::int64_t blocksPerPart = (blocks + rowParts - 1) / rowParts;
    rowParts = (blocks + blocksPerPart - 1) / blocksPerPart;
    // Loop order: a depth slice, then a group of row blocks whose slice stays in L2 while
    // every panel of this thread passes over it.
    constexpr std::int64_t groupBlocks = 16;
    auto work = [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t depth = 0; depth < k; depth += kDepth) {
            const std::int64_t span = std::min(kDepth, k - depth);
            for (std::int64_t group = 0; group < blocks; group += groupBlocks) {
                const std::int64_t groupEnd = std::min(blocks, group + groupBlocks);
                for (std::int64_t item = lo; item < hi; ++item) {
                    const std::int64_t panel = item / rowParts, part = item % rowParts;
                    const std::int64_t first = std::max(group, part * blocksPerPart);
                    const std::int64_t last = std::min(groupEnd, (part + 1) * blocksPerPart);
                    const float* bp = w.panels.get() + panel * k * kPanel + depth * kPanel;
                    const int columns = static_cast<int>(std::min(kPanel, n - panel * kPanel));
                    const float* panelBias = bias ? bias + panel * kPanel : nullptr;
                    for (std::int64_t block = first; block < last; ++block) {
                        const std::int64_t rows = std::min(kRows, m - block * kRows);
                        table[static_cast<std::size_t>(rows - 1)](pa + sliceBase(depth) + block * kRows * span, bp, span,
                                                                  c + block * kRows * n + panel * kPanel, n, panelBias, columns, depth > 0);
                    }
                }
            }
        }
    };
    if (serial) work(0, panels * rowParts);
    else parallelRange(panels * rowParts, 1, work);
#else
    (void)a, (void)m, (void)w, (void)bias, (void)c;
    throw MLModelError(MLModelError::Code::generic, "wide kernels are not available");
#endif
}

} // namespace tolvek::ml
