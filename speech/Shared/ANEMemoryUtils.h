#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

// Multi-arrays in the layout the Neural Engine prefers: 64-byte aligned storage whose
// innermost rows are padded to a multiple of 16 elements ([3, 5] gets strides [16, 1]).
// Every copy here honours both arrays' strides, so padded arrays never have their padding
// read as data.
class ANEMemoryUtils {
public:
    static constexpr std::size_t aneAlignment = 64; // bytes
    static constexpr std::int64_t aneTileSize = 16; // elements

    class ANEMemoryError : public std::runtime_error {
    public:
        enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Kind kind);
        Kind kind() const { return kind_; }
        bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    ANEMemoryUtils() = delete;

    // A new array with the optimal strides over 64-byte aligned memory of
    // stride[0] x shape[0] elements (at least 64 bytes), zero-filled when `zeroClear`.
    // Throws ANEMemoryError (allocationFailed) or the runtime's MLModelError.
    static MLMultiArray createAlignedArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType, bool zeroClear);
    static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);
    static std::size_t getElementSize(MLMultiArrayDataType dataType);
    // A view over the source's storage from element `offset` with the given (or optimal)
    // strides. Throws invalidShape when the view would reach beyond the source.
    static MLMultiArray createZeroCopyView(const MLMultiArray& source, std::int64_t offset, const std::vector<std::int64_t>& shape,
                                           const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);
    // A new aligned float16 array of the same shape. Throws unsupportedDataType for
    // anything but float32.
    static MLMultiArray convertToFloat16(const MLMultiArray& source);
    // Copies every element between arrays of one shape and element type whatever their
    // strides. Arrays of different shapes are left untouched; differing element types or
    // inner strides other than 1 are copied element by element.
    static void strideAwareCopy(const MLMultiArray& source, const MLMultiArray& destination);
};

// The platform array's `reset(to:)`: writes `value` into every element of a float32 or
// int32 array (honouring its strides); other element types are left unchanged.
void reset(const MLMultiArray& array, double value);
// The platform array's `prefetchToNeuralEngine()`: touches the first and last element.
void prefetchToNeuralEngine(const MLMultiArray& array);

} // namespace kelvane
