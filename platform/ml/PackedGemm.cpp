/*
 * Packs fp32 operands into panels for the AVX-512 product kernel and runs products on them. Both
 * public packers describe their operand to pack by two strides, and packedLinear takes the result.
 * Callers must handle a null result from packing.
 */
#include "platform/ml/PackedGemm.h"

#include "platform/ml/KernelPath.h"

namespace tolvek::ml {

bool wideKernelsAvailable() { return kernelPath() == KernelPath::avx512; }

// Passing false restores automatic selection, which need not end in AVX-512.
void disableWideKernels(bool value) { forceKernelPath(value ? KernelPath::avx2 : KernelPath::automatic); }

namespace {

std::shared_ptr<const PackedWeights> pack(const float* data, std::int64_t n, std::int64_t k, std::int64_t colStride,
                                          std::int64_t depthStride, kernels::PanelLifetime lifetime) {
    const kernels::KernelSet* set = kernels::avx512Kernels();
    if (!wideKernelsAvailable() || !set || n <= 0 || k <= 0) return nullptr;
    CompactMatrix w;
    w.kind = CompactMatrix::Kind::f32;
    w.n = n;
    w.k = k;
    w.colStride = colStride;
    w.depthStride = depthStride;
    w.data = reinterpret_cast<const std::uint8_t*>(data);
    auto packed = std::make_shared<PackedWeights>();
    packed->n = n;
    packed->k = k;
    packed->panels = kernels::packPanels(*set, w, kernels::Format::f32, lifetime);
    return packed;
}

} // namespace

std::shared_ptr<const PackedWeights> packWeights(const float* weights, std::int64_t n, std::int64_t k, std::int64_t ldw) {
    return pack(weights, n, k, ldw <= 0 ? k : ldw, 1, kernels::PanelLifetime::call);
}

std::shared_ptr<const PackedWeights> packRightOperand(const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb) {
    // W[j, p] lies at b[p * ldb + j], so the transpose needs no copy first: with ldb 4, W[2, 3] is
    // b[14].
    return pack(b, n, k, 1, ldb, kernels::PanelLifetime::call);
}

void packedLinear(const float* a, std::int64_t m, const PackedWeights& w, const float* bias, float* c) {
    if (m <= 0) return;
    // The kernel path is not consulted again, so weights packed earlier still run here after
    // disableWideKernels(true).
    kernels::floatProduct(*kernels::avx512Kernels(), w.panels, a, m, bias, c);
}

} // namespace tolvek::ml
