#pragma once

#include "platform/ml/CompactMatrix.h"
#include "platform/ml/MLModelConfiguration.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvek::ml {

namespace kernels {
struct RowQuantity;
}

// A linear layer's (or a constant matrix operand's) product on a compact weight:
// c[m, n] = a[m, k] · Wᵀ (+ bias[n]). The weight is packed for the kernel path in force on
// first use, once, spread over the runtime's threads, keeping its stored width; a weight in a
// mapped file is read out of the file for that, never through the mapping. Any number of
// threads may apply one product at once.
class CompactProduct {
public:
    CompactProduct(CompactMatrix weight, MLProductPrecision precision);
    ~CompactProduct();
    CompactProduct(const CompactProduct&) = delete;
    CompactProduct& operator=(const CompactProduct&) = delete;

    std::int64_t n() const { return weight_.n; }
    std::int64_t k() const { return weight_.k; }
    const CompactMatrix& weight() const { return weight_; }

    void apply(const float* a, std::int64_t m, const float* bias, float* c) const;
    // Packs now (a model expanded at load packs at load, as it always did).
    void prepare() const;
    // Bytes of packed weights held (0 before the first use).
    std::size_t packedBytes() const;

    struct Packed;

private:
    std::shared_ptr<const Packed> packedForPath() const;

    CompactMatrix weight_;
    MLProductPrecision precision_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Packed> packed_;
};

// Whether weights expanded to `bytes` of fp32 may be made while `expanded` bytes of them are
// held and the system counts `available` (unknown is taken to allow them): all of them
// together take at most half of what was available before the first, so that a machine short
// of memory keeps the rest of the stored weights and multiplies those in plain loops.
bool expansionFits(std::uint64_t bytes, std::uint64_t expanded, std::optional<std::uint64_t> available);

// The dot8 quantisation of row `row` of a product (shared by every path, so they agree to
// the bit): value ≈ low + scale * code with codes 0..255 spanning the row's range, on a grid
// shifted by a fraction of a step that differs from row to row.
kernels::RowQuantity quantizeRowReference(const float* x, std::int64_t k, std::uint8_t* codes, std::int64_t row = 0);

} // namespace tolvek::ml
