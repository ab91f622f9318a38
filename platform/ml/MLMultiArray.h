#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::ml {

// Element types of multi-arrays, with the raw values the platform uses (kind bits | size in bits).
enum class MLMultiArrayDataType : std::int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int32 = 0x20000 | 32,
};

std::size_t elementSize(MLMultiArrayDataType type);
const char* dataTypeName(MLMultiArrayDataType type);

// A multi-dimensional array of numbers with a shape and element strides (strides may be
// padded: [3, 5] stored with strides [16, 1]). An MLMultiArray is a reference: copies share
// the same storage, like the platform's object; `isSameObject` tells two references to one
// array apart from equal contents.
//
// Storage is either owned (allocated here, 64-byte aligned, zero-filled) or external: a
// pointer with a deallocator called once the last reference goes, or a view that keeps
// another array's storage alive.
class MLMultiArray {
public:
    using Deallocator = std::function<void(void*)>;

    // An empty reference (no array); `isNull` is true. Every other member requires an array.
    MLMultiArray() = default;

    // A new zero-filled array with contiguous row-major strides. Throws MLModelError for a
    // negative dimension or a size that cannot be allocated.
    MLMultiArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType);

    // An array over caller memory. `strides` are in elements; every element addressed by
    // shape and strides must lie inside the memory the caller handed over. The deallocator
    // (may be empty) runs when the last reference is released.
    MLMultiArray(void* dataPointer, const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType,
                 const std::vector<std::int64_t>& strides, Deallocator deallocator);

    // A view over `owner`'s storage starting at `dataPointer` that keeps the owner's storage
    // alive for as long as the view lives.
    static MLMultiArray view(const MLMultiArray& owner, void* dataPointer, const std::vector<std::int64_t>& shape,
                             const std::vector<std::int64_t>& strides);

    bool isNull() const { return !impl_; }
    explicit operator bool() const { return static_cast<bool>(impl_); }
    bool isSameObject(const MLMultiArray& other) const { return impl_ == other.impl_; }

    const std::vector<std::int64_t>& shape() const;
    const std::vector<std::int64_t>& strides() const;
    MLMultiArrayDataType dataType() const;
    void* dataPointer() const;
    // Number of elements (product of the shape).
    std::int64_t count() const;
    // True when the strides are the plain row-major ones of the shape.
    bool isContiguous() const;
    // Elements between the first and one past the last addressable element (stride[0] × shape[0]
    // for non-negative strides; 1 for a scalar).
    std::int64_t storageExtent() const;
    // One past the furthest element the shape and strides address (0 when empty).
    std::int64_t addressedExtent() const;

    // Element access by row-major linear index (the platform's subscript), honouring strides.
    double operator[](std::int64_t linearIndex) const;
    void set(std::int64_t linearIndex, double value);
    // Element access by multi-dimensional index.
    double at(const std::vector<std::int64_t>& index) const;
    void set(const std::vector<std::int64_t>& index, double value);

    // Storage offset (in elements) of a linear index.
    std::int64_t storageOffset(std::int64_t linearIndex) const;
    // The element at a storage offset (from `storageOffset` or the strides; not checked),
    // converted from / to the array's element type (integers saturate).
    double valueAtOffset(std::int64_t offset) const;
    void setValueAtOffset(std::int64_t offset, double value) const;

    // Copies every element, in row-major order, converted to float32 / into the array from
    // floats. `values` must hold `count()` elements.
    std::vector<float> toFloats() const;
    void assignFloats(const float* values);
    std::vector<std::int32_t> toInt32s() const;

    std::string description() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The plain row-major strides of a shape.
std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape);

// "[1, 2, 3]"
std::string shapeText(const std::vector<std::int64_t>& shape);

} // namespace tolvek::ml
