/*
 * Lays out, allocates, views, converts and copies multi-arrays whose inner rows may be padded.
 * calculateOptimalStrides decides the layout, createAlignedArray allocates for it, and
 * createZeroCopyView uses it when no strides are given. Offsets and strides count elements and
 * become bytes only through getElementSize. Conversion, copying and reset take a bulk path where
 * the layout permits it and otherwise walk the elements with forEachElement.
 */
#include "speech/Shared/ANEMemoryUtils.h"

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kelvane {

using tolvek::ml::MLModelError;

namespace {

const char* describe(ANEMemoryUtils::ANEMemoryError::Kind kind) {
    switch (kind) {
    case ANEMemoryUtils::ANEMemoryError::Kind::allocationFailed: return "Could not allocate aligned memory for a multi-array.";
    case ANEMemoryUtils::ANEMemoryError::Kind::invalidShape: return "The view reaches beyond its source array.";
    case ANEMemoryUtils::ANEMemoryError::Kind::unsupportedDataType: return "Only float32 arrays can be converted to float16.";
    }
    return "";
}

// Calls body(sourceOffset, destinationOffset) for every element, in row-major order.
template <class F>
void forEachElement(const MLMultiArray& a, const MLMultiArray& b, F body) {
    // Only the shape of `a` is read, so `b` must have the same shape; passing one array twice
    // serves callers that need a single offset.
    const auto& shape = a.shape();
    if (a.count() == 0) return;
    const std::size_t rank = shape.size();
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t offsetA = 0, offsetB = 0;
    for (std::int64_t n = 0; n < a.count(); ++n) {
        body(offsetA, offsetB);
        // Works like an odometer: step the innermost index, and when it overflows take back that
        // dimension's whole travel and carry outwards. For shape [2, 3] with strides [16, 1] the
        // offsets run 0, 1, 2, then 3 - 3 + 16 = 16.
        for (std::size_t k = rank; k-- > 0;) {
            offsetA += a.strides()[k];
            offsetB += b.strides()[k];
            if (++index[k] < shape[k]) break;
            offsetA -= a.strides()[k] * shape[k];
            offsetB -= b.strides()[k] * shape[k];
            index[k] = 0;
        }
    }
}

} // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
    if (shape.empty()) return {};
    std::vector<std::int64_t> strides(shape.size(), 1);
    // Rounds the innermost length up to a whole number of tiles: 5 gives 16, 16 stays 16, 17 gives
    // 32 and 0 stays 0.
    std::int64_t row = (shape.back() + aneTileSize - 1) / aneTileSize * aneTileSize;
    // Starts at the second-last dimension, so the innermost stride stays 1. Shape [2, 3, 5] gets
    // [48, 16, 1]; a one-dimensional shape skips the loop and gets [1] with no row padding.
    for (std::size_t k = shape.size() - 1; k-- > 0;) {
        strides[k] = row;
        // A shape too large to address cannot be allocated either.
        if (__builtin_mul_overflow(row, shape[k], &row)) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    }
    return strides;
}

std::size_t ANEMemoryUtils::getElementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    // Covers the four-byte types, float32 and int32.
    default: return 4;
    }
}

MLMultiArray ANEMemoryUtils::createAlignedArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType,
                                                bool zeroClear) {
    // Checked before the strides are computed, because the rounding and size arithmetic below
    // assume non-negative dimensions.
    for (auto d : shape)
        if (d < 0)
            throw MLModelError(MLModelError::Code::parameters,
                               "multi-array shape " + tolvek::ml::shapeText(shape) + " has a negative dimension");
    const auto strides = calculateOptimalStrides(shape);
    const std::size_t size = getElementSize(dataType);
    std::int64_t elements = shape.empty() ? 0 : strides[0];
    if (!shape.empty()) {
        // Dividing the limit tests the product without overflowing it, and the zero test keeps the
        // division valid.
        if (shape[0] != 0 && elements > std::numeric_limits<std::int64_t>::max() / shape[0])
            throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
        elements *= shape[0];
    }
    // Subtracting the alignment leaves room for the round-up below, so neither the byte count nor
    // its rounding can wrap.
    if (static_cast<std::uint64_t>(elements) > (std::numeric_limits<std::size_t>::max() - aneAlignment) / size)
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    std::size_t bytes = static_cast<std::size_t>(elements) * size;
    // Five float32 values take 20 bytes and are rounded up to 64. The max gives an array with no
    // elements a real 64-byte block as well.
    bytes = std::max(aneAlignment, (bytes + aneAlignment - 1) / aneAlignment * aneAlignment);
    void* memory = nullptr;
    if (::posix_memalign(&memory, aneAlignment, bytes) != 0 || !memory) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    // Clears the whole block, row padding and rounded-up tail included.
    if (zeroClear) std::memset(memory, 0, bytes);
    // Memory from posix_memalign is released with free, so the array is given that as its
    // deallocator.
    return MLMultiArray(memory, shape, dataType, strides, [](void* p) { std::free(p); });
}

MLMultiArray ANEMemoryUtils::createZeroCopyView(const MLMultiArray& source, std::int64_t offset,
                                                const std::vector<std::int64_t>& shape,
                                                const std::optional<std::vector<std::int64_t>>& strides) {
    const std::vector<std::int64_t> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size() || offset < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    for (std::size_t k = 0; k < shape.size(); ++k)
        if (shape[k] < 0 || viewStrides[k] < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    // Needed: the view's stride[0] x shape[0], or further when unusual strides reach beyond it.
    std::int64_t needed = shape.empty() ? 0 : viewStrides[0] * shape[0];
    bool empty = false;
    std::int64_t last = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == 0) empty = true;
        else last += (shape[k] - 1) * viewStrides[k];
    }
    // Shape [3, 5] with strides [1, 4] gives 3 from the first dimension, but its last element sits
    // at 2 + 16 = 18, so 19 are needed. A zero dimension means there is no last element to reach,
    // while a shape without dimensions needs one element.
    if (!empty) needed = std::max(needed, last + 1);
    // This is the storage extent, not the element count, so a view may also cover the source's row
    // padding.
    const std::int64_t available = source.shape().empty() ? 0 : source.storageExtent();
    if (available < offset + needed) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    char* base = static_cast<char*>(source.dataPointer()) + offset * static_cast<std::int64_t>(getElementSize(source.dataType()));
    return MLMultiArray::view(source, base, shape, viewStrides);
}

MLMultiArray ANEMemoryUtils::convertToFloat16(const MLMultiArray& source) {
    if (source.dataType() != MLMultiArrayDataType::float32) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    // Clearing is skipped because every element is written below; padding in the result is left
    // with unspecified contents.
    MLMultiArray result = createAlignedArray(source.shape(), MLMultiArrayDataType::float16, false);
    const auto* in = static_cast<const float*>(source.dataPointer());
    auto* out = static_cast<std::uint16_t*>(result.dataPointer());
    if (source.isContiguous() && result.isContiguous()) {
        tolvek::ml::floatsToHalves(in, out, static_cast<std::size_t>(source.count()));
        return result;
    }
    // Both layouts may be padded: convert element by element at each array's own offsets.
    forEachElement(source, result, [&](std::int64_t from, std::int64_t to) { out[to] = tolvek::ml::floatToHalf(in[from]); });
    return result;
}

void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& source, const MLMultiArray& destination) {
    if (source.shape() != destination.shape()) return;
    const auto& shape = source.shape();
    // Handled before strides().back() is used, which is undefined on an empty vector.
    if (shape.empty()) {
        destination.setValueAtOffset(0, source.valueAtOffset(0));
        return;
    }
    // Also keeps the row length from being zero where it divides the count below.
    if (source.count() == 0) return;
    const bool sameType = source.dataType() == destination.dataType();
    // Bytes can be moved in blocks only when both arrays hold the same type and their inner
    // elements are adjacent; otherwise values go through the typed accessors.
    if (!sameType || source.strides().back() != 1 || destination.strides().back() != 1) {
        forEachElement(source, destination,
                       [&](std::int64_t from, std::int64_t to) { destination.setValueAtOffset(to, source.valueAtOffset(from)); });
        return;
    }
    const std::size_t size = getElementSize(source.dataType());
    const auto* in = static_cast<const char*>(source.dataPointer());
    auto* out = static_cast<char*>(destination.dataPointer());
    if (source.strides() == destination.strides()) {
        // One move over what the strides address (never past the last element, so arrays
        // without trailing padding are safe too).
        std::memmove(out, in, static_cast<std::size_t>(source.addressedExtent()) * size);
        return;
    }
    if (shape.size() == 1) {
        std::memmove(out, in, static_cast<std::size_t>(shape[0]) * size);
        return;
    }
    const std::int64_t row = shape.back();
    const std::int64_t rows = source.count() / row;
    for (std::int64_t r = 0; r < rows; ++r) {
        // Splits the row number into its outer indices, innermost first. In shape [2, 3, 5] row 4
        // is index [1, 1], which lies at 64 with strides [48, 16, 1] and at 20 with [15, 5, 1].
        std::int64_t rem = r, from = 0, to = 0;
        for (std::size_t k = shape.size() - 1; k-- > 0;) {
            const std::int64_t i = rem % shape[k];
            rem /= shape[k];
            from += i * source.strides()[k];
            to += i * destination.strides()[k];
        }
        std::memmove(out + to * static_cast<std::int64_t>(size), in + from * static_cast<std::int64_t>(size),
                     static_cast<std::size_t>(row) * size);
    }
}

void reset(const MLMultiArray& array, double value) {
    if (array.dataType() != MLMultiArrayDataType::float32 && array.dataType() != MLMultiArrayDataType::int32) return;
    if (array.dataType() == MLMultiArrayDataType::float32) {
        const float v = static_cast<float>(value);
        auto* data = static_cast<float*>(array.dataPointer());
        if (array.isContiguous()) {
            std::fill(data, data + array.count(), v);
            return;
        }
        forEachElement(array, array, [&](std::int64_t at, std::int64_t) { data[at] = v; });
        return;
    }
    // Converting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and
    // 3e9 becomes 2147483647. Fractions are then cut towards zero: 2.9 gives 2.
    const auto v = static_cast<std::int32_t>(std::clamp<double>(value != value ? 0.0 : value, std::numeric_limits<std::int32_t>::min(),
                                                                std::numeric_limits<std::int32_t>::max()));
    auto* data = static_cast<std::int32_t*>(array.dataPointer());
    forEachElement(array, array, [&](std::int64_t at, std::int64_t) { data[at] = v; });
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() == 0) return;
    // volatile keeps the compiler from dropping reads whose results are unused.
    volatile double first = array[0];
    volatile double last = array[array.count() - 1];
    (void)first;
    (void)last;
}

} // namespace kelvane
