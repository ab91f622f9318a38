#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The interpreter's own values: contiguous row-major tensors of 32-bit floats, 32-bit
// integers or booleans (kept as 32-bit integers 0/1), plus raw bytes of packed sub-byte
// constants that only the constant-expansion operations read. Half-precision and double
// tensors of the program are held as 32-bit floats and converted at the model's boundary.
namespace tolvek::ml::rt {

using ml::shapeText;

enum class DType : std::uint8_t { f32, i32, boolean, packed };

const char* dtypeName(DType type);

class Tensor {
public:
    Tensor() = default;
    // Uninitialised storage of the shape; throws MLModelError when the size is refused.
    static Tensor empty(DType type, std::vector<std::int64_t> shape);
    static Tensor zeros(DType type, std::vector<std::int64_t> shape);
    static Tensor scalarF(float value);
    static Tensor scalarI(std::int32_t value);
    // Raw bytes (packed constants).
    static Tensor bytes(std::size_t count);
    // Read-only storage owned by someone else (a mapped weight file, a caller's input
    // array): `owner` is kept alive as long as any tensor shares the storage. Nothing may
    // write through such a tensor; an operation writes over an argument only when the
    // argument's storage is its alone and nothing reads it later (OpContext::resultOver).
    static Tensor view(DType type, std::vector<std::int64_t> shape, std::shared_ptr<const void> owner, const void* data);

    bool valid() const { return static_cast<bool>(storage_); }
    DType dtype() const { return dtype_; }
    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::int64_t count() const { return count_; }
    std::size_t rank() const { return shape_.size(); }
    std::int64_t dim(std::int64_t axis) const { return shape_[static_cast<std::size_t>(axis)]; }
    bool isFloat() const { return dtype_ == DType::f32; }
    bool isIntLike() const { return dtype_ == DType::i32 || dtype_ == DType::boolean; }

    float* f() const { return static_cast<float*>(storage_.get()); }
    std::int32_t* i() const { return static_cast<std::int32_t*>(storage_.get()); }
    std::uint8_t* raw() const { return static_cast<std::uint8_t*>(storage_.get()); }
    std::size_t byteCount() const { return bytes_; }

    // Same storage under another shape with the same element count.
    Tensor reshaped(std::vector<std::int64_t> shape) const;
    // Same storage with another element type tag of the same size (i32 <-> boolean).
    Tensor retagged(DType type) const;
    // Whether this tensor is the only holder of its storage (so an op may write in place).
    bool uniquelyOwned() const { return !borrowed_ && storage_.use_count() == 1; }

    // Element as a double, by flat index (any dtype except packed).
    double number(std::int64_t index) const;

private:
    DType dtype_ = DType::f32;
    std::vector<std::int64_t> shape_;
    std::int64_t count_ = 0;
    std::size_t bytes_ = 0;
    std::shared_ptr<void> storage_;
    bool borrowed_ = false; // a view of read-only storage
};

// The element count of a shape; throws MLModelError for negative dimensions or more than
// kMaxElements elements.
std::int64_t elementCount(const std::vector<std::int64_t>& shape);
constexpr std::int64_t kMaxElements = std::int64_t{1} << 32;

} // namespace tolvek::ml::rt
