#include "platform/ml/CompactProduct.h"

#include "platform/ml/CompactKernels.h"
#include "platform/ml/KernelPath.h"
#include "platform/ml/PackedWeightCache.h"
#include "platform/ml/Threading.h"
#include "platform/ml/WeightFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tolvek::ml {

using kernels::Format;
using kernels::KernelSet;
using kernels::Panels;
using kernels::RowQuantity;

namespace {

// MemAvailable of /proc/meminfo: what can be taken without swapping.
std::optional<std::uint64_t> availableMemory() {
    std::ifstream in("/proc/meminfo");
    std::string name;
    std::uint64_t kilobytes = 0;
    std::string unit;
    while (in >> name >> kilobytes) {
        if (name == "MemAvailable:") return kilobytes * 1024;
        std::getline(in, unit);
    }
    return std::nullopt;
}

// W expanded to fp32, row by row.
CompactMatrix expandedCopy(const CompactMatrix& w) {
    if (w.kind == CompactMatrix::Kind::f32) return w;
    auto values = std::make_shared<std::vector<float>>(static_cast<std::size_t>(w.n * w.k));
    parallelRange(w.n, 16, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t col = lo; col < hi; ++col)
            for (std::int64_t p = 0; p < w.k; ++p) (*values)[static_cast<std::size_t>(col * w.k + p)] = w.at(col, p);
    });
    CompactMatrix e;
    e.kind = CompactMatrix::Kind::f32;
    e.n = w.n;
    e.k = w.k;
    e.colStride = w.k;
    e.depthStride = 1;
    e.data = reinterpret_cast<const std::uint8_t*>(values->data());
    e.bytes = values->size() * sizeof(float);
    e.owner = std::move(values);
    return e;
}

bool useDot8(const CompactMatrix& w, MLProductPrecision precision) {
    return precision == MLProductPrecision::quantizedActivations && w.columnAffine() && w.k <= kernels::kMaxDot8Depth;
}

Format floatFormat(const CompactMatrix& w) {
    switch (w.kind) {
    case CompactMatrix::Kind::f16: return Format::h16;
    case CompactMatrix::Kind::bf16: return Format::b16;
    case CompactMatrix::Kind::palette: return w.table.size() <= 256 ? Format::index8 : Format::f32;
    case CompactMatrix::Kind::affine8: return w.columnAffine() ? Format::s8 : Format::f32; // a per-depth scale is expanded
    case CompactMatrix::Kind::f32: break;
    }
    return Format::f32;
}

// The reference: plain loops straight from the stored weight.
void referenceProduct(const CompactMatrix& w, MLProductPrecision precision, const float* a, std::int64_t m, const float* bias,
                      float* c) {
    const std::int64_t n = w.n, k = w.k;
    if (useDot8(w, precision)) {
        std::vector<std::uint8_t> codes(static_cast<std::size_t>(m * k));
        std::vector<RowQuantity> quantities(static_cast<std::size_t>(m));
        for (std::int64_t r = 0; r < m; ++r)
            quantities[static_cast<std::size_t>(r)] = quantizeRowReference(a + r * k, k, codes.data() + r * k, r);
        parallelRange(n, 8, [&](std::int64_t lo, std::int64_t hi) {
            std::vector<std::int32_t> column(static_cast<std::size_t>(k));
            for (std::int64_t col = lo; col < hi; ++col) {
                for (std::int64_t p = 0; p < k; ++p) column[static_cast<std::size_t>(p)] = kernels::signedCode(w, col, p);
                const float scale = w.scaleAt(col, 0), zero = static_cast<float>(kernels::signedZero(w, col)),
                            term = kernels::columnTerm(w, col);
                for (std::int64_t r = 0; r < m; ++r) {
                    std::int32_t dot = 0;
                    for (std::int64_t p = 0; p < k; ++p)
                        dot += static_cast<std::int32_t>(codes[static_cast<std::size_t>(r * k + p)]) *
                               column[static_cast<std::size_t>(p)];
                    c[r * n + col] = kernels::dotResult(dot, quantities[static_cast<std::size_t>(r)], scale, zero, term, bias, col);
                }
            }
        });
        return;
    }
    parallelRange(n, 8, [&](std::int64_t lo, std::int64_t hi) {
        std::vector<float> column(static_cast<std::size_t>(k));
        for (std::int64_t col = lo; col < hi; ++col) {
            for (std::int64_t p = 0; p < k; ++p) column[static_cast<std::size_t>(p)] = w.at(col, p);
            for (std::int64_t r = 0; r < m; ++r) {
                float sum = 0.0f;
                for (std::int64_t p = 0; p < k; ++p) sum += a[r * k + p] * column[static_cast<std::size_t>(p)];
                c[r * n + col] = bias ? sum + bias[col] : sum;
            }
        }
    });
}

// Where a weight's panels come from, for finding them packed before.
PackedWeightCache::Key cacheKey(const CompactMatrix& w, Format format, int width) {
    PackedWeightCache::Key key;
    key.offset = static_cast<std::uint64_t>(w.data - w.mapping->base());
    key.bytes = w.bytes;
    key.n = w.n;
    key.k = w.k;
    key.colStride = w.colStride;
    key.depthStride = w.depthStride;
    key.kind = static_cast<std::uint32_t>(w.kind);
    key.format = static_cast<std::uint32_t>(format);
    key.unsignedCodes = w.unsignedCodes;
    key.axis = static_cast<std::uint32_t>(w.axis);
    key.bits = w.bits;
    key.width = static_cast<std::uint32_t>(width);
    key.tableSize = static_cast<std::uint32_t>(w.table.size());
    return key;
}

} // namespace

bool expansionFits(std::uint64_t bytes, std::uint64_t expanded, std::optional<std::uint64_t> available) {
    return !available || expanded + bytes <= (*available + expanded) / 2;
}

RowQuantity quantizeRowReference(const float* x, std::int64_t k, std::uint8_t* codes, std::int64_t row) {
    return kernels::quantizeRow(nullptr, x, k, codes, row);
}

namespace {
// Bytes of weights the blas path holds expanded, in every model of the process.
std::atomic<std::uint64_t> expandedForBlas{0};
// Held while memory is measured, the expansion decided and made and then counted, so that
// products of models packed on two threads at once never both count on the same memory.
std::mutex expansionMutex;
} // namespace

struct CompactProduct::Packed {
    KernelPath path = KernelPath::scalar;
    const KernelSet* set = nullptr;
    bool blas = false; // fp32 weights on the AVX2 and blas paths: OpenBLAS reads them where they lie
    CompactMatrix blasWeight;
    Panels panels;
    std::uint64_t expandedBytes = 0; // counted in expandedForBlas

    Packed() = default;
    Packed(const Packed&) = delete;
    Packed& operator=(const Packed&) = delete;
    ~Packed() { expandedForBlas -= expandedBytes; }
};

CompactProduct::CompactProduct(CompactMatrix weight, MLProductPrecision precision)
    : weight_(std::move(weight)), precision_(precision) {
    if (weight_.mapping) weight_.mapping->packedCache().expect(this, precision_);
}

CompactProduct::~CompactProduct() = default;

std::shared_ptr<const CompactProduct::Packed> CompactProduct::packedForPath() const {
    const KernelPath path = kernelPath();
    std::lock_guard lock(mutex_);
    if (packed_ && packed_->path == path) return packed_;
    auto packed = std::make_shared<Packed>();
    packed->path = path;
    // fp32 weights for OpenBLAS where int8 loses to it, while all that are expanded take at
    // most half the memory there was (a weight stored as fp32 costs nothing more).
    const auto expandForBlas = [&] {
        if (weight_.kind == CompactMatrix::Kind::f32) {
            packed->blas = true;
            packed->blasWeight = weight_;
            return true;
        }
        const auto bytes = static_cast<std::uint64_t>(weight_.n) * static_cast<std::uint64_t>(weight_.k) * sizeof(float);
        std::lock_guard counting(expansionMutex);
        if (!expansionFits(bytes, expandedForBlas.load(), availableMemory())) return false;
        packed->blas = true;
        packed->blasWeight = expandedCopy(weight_);
        expandedForBlas += packed->expandedBytes = bytes;
        return true;
    };
    if (hasVectorKernels(path) && weight_.n > 0 && weight_.k > 0) {
        packed->set = path == KernelPath::avx512 ? kernels::avx512Kernels() : kernels::avx2Kernels();
        // Expanded weights go the way every weight went before compact products: expanded
        // to fp32 first (only when they are packed, not when found packed), then packed from
        // there.
        const bool expanded = precision_ == MLProductPrecision::expandedWeights;
        const Format format = expanded ? Format::f32 : useDot8(weight_, precision_) ? Format::dot8 : floatFormat(weight_);
        PackedWeightCache* cache = weight_.mapping && packed->set ? &weight_.mapping->packedCache() : nullptr;
        const PackedWeightCache::Key key = cache ? cacheKey(weight_, format, packed->set->width) : PackedWeightCache::Key{};
        bool found = false;
        if (path == KernelPath::avx2 && format == Format::f32 && (expanded || weight_.kind == CompactMatrix::Kind::f32)) {
            packed->blas = true;
            packed->blasWeight = expanded ? expandedCopy(weight_) : weight_;
        } else if (format == Format::dot8 && int8ThroughBlas(path) && expandForBlas()) {
            // Where integers multiply at half the rate of fp32, OpenBLAS on fp32 weights is
            // the faster way to these products.
        } else if (auto panels =
                       cache ? cache->find(path, precision_, key, kernels::panelShape(*packed->set, weight_, format)) : std::nullopt) {
            packed->panels = std::move(*panels);
            found = true;
        } else if (packed->set) {
            packed->panels =
                kernels::packPanels(*packed->set, expanded ? expandedCopy(weight_) : weight_, format, kernels::PanelLifetime::model);
        }
        if (cache) cache->packed(this, path, precision_, key, packed->blas ? nullptr : &packed->panels, found);
    } else {
        // Without AVX2 the plain loops multiply a few values a cycle where OpenBLAS's kernels
        // for the processor multiply many, int8 weights and activations included: fp32
        // weights win there whenever memory holds them.
        if (path == KernelPath::blas && weight_.n > 0 && weight_.k > 0) expandForBlas();
        if (path != KernelPath::scalar && weight_.mapping)
            weight_.mapping->packedCache().packed(this, path, precision_, {}, nullptr, false);
    }
    packed_ = std::move(packed);
    return packed_;
}

void CompactProduct::prepare() const { packedForPath(); }

std::size_t CompactProduct::packedBytes() const {
    std::lock_guard lock(mutex_);
    return packed_ && packed_->panels.memory ? packed_->panels.panelBytes * static_cast<std::size_t>(packed_->panels.panelCount) : 0;
}

void CompactProduct::apply(const float* a, std::int64_t m, const float* bias, float* c) const {
    const std::int64_t n = weight_.n, k = weight_.k;
    if (m <= 0 || n <= 0) return;
    if (k == 0) {
        for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t col = 0; col < n; ++col) c[r * n + col] = bias ? bias[col] : 0.0f;
        return;
    }
    const auto packed = packedForPath();
    if (packed->blas) {
        if (bias)
            for (std::int64_t r = 0; r < m; ++r) std::memcpy(c + r * n, bias, static_cast<std::size_t>(n) * sizeof(float));
        const CompactMatrix& weight = packed->blasWeight;
        const auto* w = reinterpret_cast<const float*>(weight.data);
        // (A single column or depth leaves its stride free; the library still checks it.)
        if (weight.depthStride == 1)
            sgemm(false, true, m, n, k, 1.0f, a, k, w, std::max(weight.colStride, k), bias ? 1.0f : 0.0f, c, n);
        else sgemm(false, false, m, n, k, 1.0f, a, k, w, std::max(weight.depthStride, n), bias ? 1.0f : 0.0f, c, n);
        return;
    }
    if (!packed->set) return referenceProduct(weight_, precision_, a, m, bias, c);
    if (packed->panels.format == Format::dot8) {
        const auto& f = cpuFeatures();
        const bool instructions = dotProductInstructionsAllowed() && (packed->path == KernelPath::avx512 ? f.avx512Vnni : f.avxVnni);
        return kernels::dotProduct(*packed->set, packed->panels, a, m, bias, c, instructions);
    }
    kernels::floatProduct(*packed->set, packed->panels, a, m, bias, c);
}

} // namespace tolvek::ml
