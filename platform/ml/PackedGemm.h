#pragma once

#include "platform/ml/CompactKernels.h"

#include <cstdint>
#include <memory>

namespace tolvek::ml {

// An fp32 operand of a product ([N, K], applied as x · Wᵀ) packed into column panels for the
// runtime's own AVX-512 product kernel. OpenBLAS as packaged here runs its AVX2 kernels on
// processors it does not know, which leaves half of a newer core unused.
struct PackedWeights {
    std::int64_t n = 0, k = 0;
    kernels::Panels panels;
};

// Whether the AVX-512 path is in force (see KernelPath.h).
bool wideKernelsAvailable();
// For tests: forces the AVX2 path (true) or lets the widest path run again.
void disableWideKernels(bool disabled);

// Packs a row-major [n, k] operand of one product (row stride ldw, k when not given) into
// memory of the tensor storage pool; nothing when the wide kernels are unavailable.
std::shared_ptr<const PackedWeights> packWeights(const float* weights, std::int64_t n, std::int64_t k, std::int64_t ldw = 0);

// Packs a row-major right operand b[k, n] (applied as a · b, so W = bᵀ) with row stride ldb;
// nothing when the wide kernels are unavailable.
std::shared_ptr<const PackedWeights> packRightOperand(const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb);

// c[m, n] = a[m, k] · Wᵀ (+ bias[n]), spread over the runtime's threads.
void packedLinear(const float* a, std::int64_t m, const PackedWeights& weights, const float* bias, float* c);

} // namespace tolvek::ml
