/*
 * Turns a shape and a layout into element strides, then allocates an output array with them.
 * outputStrides assigns strides from the innermost stored axis outwards and applies the
 * process-wide padding switch; newOutputArray sizes the memory from those strides, not from the
 * element count. Sizes that would overflow or cannot be allocated end in an MLModelError.
 */
#include "platform/ml/OutputLayout.h"

#include "platform/ml/MLModelError.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

namespace tolvek::ml {

namespace {

std::atomic<int>& padSwitch() {
    // Only the exact text "1" turns padding on; after this first call the value changes only
    // through setPaddedOutputs.
    static std::atomic<int> value{[] {
        const char* text = std::getenv("TOLVEK_ML_PAD_OUTPUTS");
        return text && std::strcmp(text, "1") == 0 ? 1 : 0;
    }()};
    return value;
}

std::int64_t roundUp16(std::int64_t n) { return (n + 15) / 16 * 16; }

[[noreturn]] void tooLarge(const std::vector<std::int64_t>& shape) {
    throw MLModelError(MLModelError::Code::predictionFailed, "cannot allocate an output of shape " + shapeText(shape));
}

} // namespace

void setPaddedOutputs(bool padded) { padSwitch().store(padded ? 1 : 0); }
bool paddedOutputs() { return padSwitch().load() != 0; }

std::vector<std::int64_t> outputStrides(const std::vector<std::int64_t>& shape, const OutputLayout& layout) {
    const std::size_t rank = shape.size();
    std::vector<std::int64_t> order(rank);
    std::iota(order.begin(), order.end(), std::int64_t{0});
    // order lists axes from outermost to innermost as stored, so swapping its last two entries
    // makes the second-last axis the contiguous one.
    if (layout.transposed && rank >= 2) std::swap(order[rank - 1], order[rank - 2]);
    const bool forced = paddedOutputs() && rank >= 2;
    std::vector<std::int64_t> strides(rank, 1);
    std::int64_t running = 1;
    for (std::size_t k = rank; k-- > 0;) {
        const auto axis = static_cast<std::size_t>(order[k]);
        strides[axis] = running;
        // A zero dimension counts as 1, which keeps later strides non-zero and the division below
        // defined.
        std::int64_t extent = std::max<std::int64_t>(shape[axis], 1);
        if (k == rank - 1) {
            // The added 1 guarantees padding even for exact multiples: 16 becomes 32, while 15
            // becomes 16.
            if (forced) extent = roundUp16(extent + 1);
            else if (layout.paddedRows && rank >= 2) extent = roundUp16(extent);
        }
        if (running > std::numeric_limits<std::int64_t>::max() / extent) tooLarge(shape);
        running *= extent;
    }
    return strides;
}

MLMultiArray newOutputArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type, const OutputLayout& layout) {
    std::int64_t count = 1;
    for (auto d : shape) {
        if (d < 0 || (d != 0 && count > std::numeric_limits<std::int64_t>::max() / d)) tooLarge(shape);
        count *= d;
    }
    const auto strides = outputStrides(shape, layout);
    // A transposed array without padding also differs from the contiguous strides, so it is zeroed
    // too.
    const bool plain = strides == contiguousStrides(shape);
    std::int64_t elements = 1;
    // The outermost stored axis gives the largest product, padding included: [3, 20] with padded
    // rows has strides [32, 1] and needs 96 elements.
    for (std::size_t k = 0; k < shape.size(); ++k) elements = std::max(elements, strides[k] * std::max<std::int64_t>(shape[k], 1));
    if (count == 0) elements = 1;
    if (elements > static_cast<std::int64_t>((std::numeric_limits<std::size_t>::max() - 63) / 8)) tooLarge(shape);
    // aligned_alloc wants a size that is a multiple of the alignment, so 60 bytes become 64.
    const std::size_t bytes = std::max<std::size_t>(64, (static_cast<std::size_t>(elements) * elementSize(type) + 63) / 64 * 64);
    void* memory = std::aligned_alloc(64, bytes);
    if (!memory) tooLarge(shape);
    // Every element is written by the caller; only padding would otherwise stay undefined.
    if (!plain || count == 0) std::memset(memory, 0, bytes);
    return MLMultiArray(memory, shape, type, strides, [](void* p) { std::free(p); });
}

} // namespace tolvek::ml
