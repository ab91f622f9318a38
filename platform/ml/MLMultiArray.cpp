/*
 * Implements a reference-counted array of numbers whose elements are found through a shape and
 * per-dimension strides. Both constructors fill a shared Impl and attach it to the array only
 * after their checks pass; copies then share it, and the last reference to go runs its
 * deallocator. Indexed access turns an index into a storage offset, and readElement or
 * writeElement then converts between double and the stored type. Bulk float copies use memcpy for
 * contiguous float32 and otherwise go element by element. No lock is taken here, so threads that
 * write to shared storage must coordinate among themselves.
 */
#include "platform/ml/MLMultiArray.h"

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/TensorLimit.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

namespace tolvek::ml {

std::size_t elementSize(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::int32: return 4;
    }
    return 4;
}

const char* dataTypeName(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "float64";
    case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    std::int64_t running = 1;
    // Works from the last dimension outwards, so shape [2, 3, 4] gives strides [12, 4, 1].
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = running;
        // A zero dimension counts as 1, which keeps the outer strides from becoming 0: [2, 0, 4]
        // gives [4, 4, 1].
        running *= shape[k] > 0 ? shape[k] : 1;
    }
    return strides;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

struct MLMultiArray::Impl {
    void* data = nullptr;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    std::int64_t count = 0;
    Deallocator deallocator;
    std::shared_ptr<Impl> owner; // views keep their source alive

    // A view has an empty deallocator, so its destruction frees nothing itself and only drops its
    // hold on `owner`.
    ~Impl() {
        if (deallocator) deallocator(data);
    }
};

namespace {

// Multiplies the dimensions; an empty shape gives 1, because a scalar has one element.
std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (auto d : shape) {
        if (d < 0)
            throw MLModelError(MLModelError::Code::parameters, "multi-array shape " + shapeText(shape) + " has a negative dimension");
        // Dividing the limit tests for overflow without performing the overflowing multiplication.
        // Zero is left out because it cannot be a divisor; once the count is 0, later dimensions
        // cannot overflow it.
        if (d != 0 && count > std::numeric_limits<std::int64_t>::max() / d)
            throw MLModelError(MLModelError::Code::parameters, "multi-array shape " + shapeText(shape) + " is too large");
        count *= d;
    }
    return count;
}

} // namespace

MLMultiArray::MLMultiArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
    auto impl = std::make_shared<Impl>();
    impl->shape = shape;
    impl->strides = contiguousStrides(shape);
    impl->dataType = dataType;
    impl->count = checkedCount(shape);
    const auto size = elementSize(dataType);
    // The 63 bytes held back leave room for the rounding below, which would otherwise wrap around
    // near the top of std::size_t.
    if (impl->count > static_cast<std::int64_t>((std::numeric_limits<std::size_t>::max() - 63) / size))
        throw MLModelError(MLModelError::Code::parameters, "multi-array shape " + shapeText(shape) + " is too large");
    if (auto problem = tensorSizeProblem(shape, size)) throw MLModelError(MLModelError::Code::parameters, "multi-array " + *problem);
    std::size_t bytes = static_cast<std::size_t>(impl->count) * size;
    // std::aligned_alloc expects a size that is a multiple of the alignment: 15 float32 elements
    // need 60 bytes and get 64, 17 need 68 and get 128. The minimum of 64 gives an empty array a
    // real allocation too, so a null result can only mean failure.
    bytes = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
    void* memory = std::aligned_alloc(64, bytes);
    if (!memory) throw MLModelError(MLModelError::Code::generic, "cannot allocate a multi-array of shape " + shapeText(shape));
    std::memset(memory, 0, bytes);
    impl->data = memory;
    impl->deallocator = [](void* p) { std::free(p); };
    impl_ = std::move(impl);
}

MLMultiArray::MLMultiArray(void* dataPointer, const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType,
                           const std::vector<std::int64_t>& strides, Deallocator deallocator) {
    auto impl = std::make_shared<Impl>();
    // Take ownership first, so that the memory is released even when the arguments are refused.
    impl->data = dataPointer;
    impl->deallocator = std::move(deallocator);
    // From here on every throw destroys `impl`, which hands the pointer to the deallocator, so a
    // deallocator passed with a null pointer is called with null.
    if (!dataPointer) throw MLModelError(MLModelError::Code::parameters, "multi-array data pointer is null");
    if (strides.size() != shape.size())
        throw MLModelError(MLModelError::Code::parameters,
                           "multi-array strides " + shapeText(strides) + " do not match shape " + shapeText(shape));
    // Without negative strides the first element has the lowest offset, so the extent methods only
    // need to work out the far end.
    for (auto s : strides)
        if (s < 0) throw MLModelError(MLModelError::Code::parameters, "multi-array strides " + shapeText(strides) + " are negative");
    impl->shape = shape;
    impl->strides = strides;
    impl->dataType = dataType;
    impl->count = checkedCount(shape);
    impl_ = std::move(impl);
}

MLMultiArray MLMultiArray::view(const MLMultiArray& owner, void* dataPointer, const std::vector<std::int64_t>& shape,
                                const std::vector<std::int64_t>& strides) {
    MLMultiArray result(dataPointer, shape, owner.dataType(), strides, {});
    // Holding the owner's Impl also works for a view of a view: each one keeps the next alive,
    // down to the array whose deallocator releases the memory.
    result.impl_->owner = owner.impl_;
    return result;
}

const std::vector<std::int64_t>& MLMultiArray::shape() const { return impl_->shape; }
const std::vector<std::int64_t>& MLMultiArray::strides() const { return impl_->strides; }
MLMultiArrayDataType MLMultiArray::dataType() const { return impl_->dataType; }
void* MLMultiArray::dataPointer() const { return impl_->data; }
std::int64_t MLMultiArray::count() const { return impl_->count; }

bool MLMultiArray::isContiguous() const {
    const auto& shape = impl_->shape;
    std::int64_t running = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        // The stride of a dimension of size 1 is never stepped along, so its value does not
        // matter: shape [1, 5] with strides [16, 1] counts as contiguous.
        if (shape[k] != 1 && impl_->strides[k] != running) return false;
        running *= shape[k];
    }
    return true;
}

std::int64_t MLMultiArray::storageExtent() const {
    if (impl_->shape.empty()) return 1;
    if (impl_->count == 0) return 0;
    std::int64_t last = 0;
    for (std::size_t k = 0; k < impl_->shape.size(); ++k) last += (impl_->shape[k] - 1) * impl_->strides[k];
    // Shape [3, 5] with strides [16, 1] has its last element at 2 * 16 + 4 = 36, but the result is
    // 16 * 3 = 48, as the last row's padding is included. The maximum matters when the first
    // dimension is not the outermost in memory: shape [2, 3] with strides [1, 2] gives 6, not 2.
    return std::max(last + 1, impl_->strides[0] * impl_->shape[0]);
}

// Leaves out the padding after the last element, so the [3, 5] array with strides [16, 1] gives 37
// here. A scalar skips the loop and gives 1.
std::int64_t MLMultiArray::addressedExtent() const {
    if (impl_->count == 0) return 0;
    std::int64_t last = 0;
    for (std::size_t k = 0; k < impl_->shape.size(); ++k) last += (impl_->shape[k] - 1) * impl_->strides[k];
    return last + 1;
}

// Peels off one index per dimension, last dimension first. In shape [3, 5] with strides [16, 1],
// linear index 7 gives 7 % 5 = 2, then 7 / 5 = 1, so the offset is 2 + 1 * 16 = 18. The array must
// not be empty, since a zero dimension would be a divisor; the callers in this file pass only
// indices below the count.
std::int64_t MLMultiArray::storageOffset(std::int64_t linearIndex) const {
    std::int64_t offset = 0;
    for (std::size_t k = impl_->shape.size(); k-- > 0;) {
        const auto d = impl_->shape[k];
        offset += (linearIndex % d) * impl_->strides[k];
        linearIndex /= d;
    }
    return offset;
}

namespace {

// The offset counts elements, not bytes, because the pointer is cast before it is indexed. A
// double holds every int32 and float32 value exactly, so reading loses nothing.
double readElement(const void* base, MLMultiArrayDataType type, std::int64_t offset) {
    switch (type) {
    case MLMultiArrayDataType::float16: return halfToFloat(static_cast<const std::uint16_t*>(base)[offset]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(base)[offset];
    case MLMultiArrayDataType::float64: return static_cast<const double*>(base)[offset];
    case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(base)[offset];
    }
    return 0;
}

void writeElement(void* base, MLMultiArrayDataType type, std::int64_t offset, double value) {
    switch (type) {
    // The value passes through float first, so it is already rounded to float32 precision when
    // floatToHalf receives it.
    case MLMultiArrayDataType::float16: static_cast<std::uint16_t*>(base)[offset] = floatToHalf(static_cast<float>(value)); break;
    case MLMultiArrayDataType::float32: static_cast<float*>(base)[offset] = static_cast<float>(value); break;
    case MLMultiArrayDataType::float64: static_cast<double*>(base)[offset] = value; break;
    case MLMultiArrayDataType::int32: {
        // Saturate rather than invoke undefined behaviour on out-of-range values.
        double v = value != value ? 0.0 : value;
        // The clamp has to come before the cast: 3e9 is stored as 2147483647 and -3e9 as
        // -2147483648. Values in range lose their fraction towards zero, so 2.9 becomes 2.
        v = std::max<double>(std::numeric_limits<std::int32_t>::min(), std::min<double>(std::numeric_limits<std::int32_t>::max(), v));
        static_cast<std::int32_t*>(base)[offset] = static_cast<std::int32_t>(v);
        break;
    }
    }
}

// With a count of 0 every index is refused, so storageOffset is not reached for an empty array.
void checkIndex(std::int64_t index, std::int64_t count) {
    if (index < 0 || index >= count)
        throw MLModelError(MLModelError::Code::parameters,
                           "index " + std::to_string(index) + " is outside a multi-array of " + std::to_string(count) + " elements");
}

} // namespace

double MLMultiArray::operator[](std::int64_t linearIndex) const {
    checkIndex(linearIndex, impl_->count);
    return readElement(impl_->data, impl_->dataType, storageOffset(linearIndex));
}

void MLMultiArray::set(std::int64_t linearIndex, double value) {
    checkIndex(linearIndex, impl_->count);
    writeElement(impl_->data, impl_->dataType, storageOffset(linearIndex), value);
}

namespace {
std::int64_t offsetOf(const std::vector<std::int64_t>& index, const std::vector<std::int64_t>& shape,
                      const std::vector<std::int64_t>& strides) {
    if (index.size() != shape.size())
        throw MLModelError(MLModelError::Code::parameters, "index " + shapeText(index) + " does not match shape " + shapeText(shape));
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        // Each index is checked against its own dimension, because an offset alone can look valid:
        // in shape [3, 5] with strides [5, 1], index [0, 5] would land on element [1, 0].
        if (index[k] < 0 || index[k] >= shape[k])
            throw MLModelError(MLModelError::Code::parameters, "index " + shapeText(index) + " is outside shape " + shapeText(shape));
        offset += index[k] * strides[k];
    }
    return offset;
}
} // namespace

double MLMultiArray::at(const std::vector<std::int64_t>& index) const {
    return readElement(impl_->data, impl_->dataType, offsetOf(index, impl_->shape, impl_->strides));
}

void MLMultiArray::set(const std::vector<std::int64_t>& index, double value) {
    writeElement(impl_->data, impl_->dataType, offsetOf(index, impl_->shape, impl_->strides), value);
}

double MLMultiArray::valueAtOffset(std::int64_t offset) const { return readElement(impl_->data, impl_->dataType, offset); }

// Const because the reference itself does not change; the write goes to the shared storage and
// shows through every copy and view of it.
void MLMultiArray::setValueAtOffset(std::int64_t offset, double value) const {
    writeElement(impl_->data, impl_->dataType, offset, value);
}

std::vector<float> MLMultiArray::toFloats() const {
    std::vector<float> values(static_cast<std::size_t>(impl_->count));
    if (impl_->dataType == MLMultiArrayDataType::float32 && isContiguous()) {
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!values.empty()) std::memcpy(values.data(), impl_->data, values.size() * sizeof(float));
        return values;
    }
    for (std::int64_t i = 0; i < impl_->count; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(readElement(impl_->data, impl_->dataType, storageOffset(i)));
    return values;
}

std::vector<std::int32_t> MLMultiArray::toInt32s() const {
    std::vector<std::int32_t> values(static_cast<std::size_t>(impl_->count));
    for (std::int64_t i = 0; i < impl_->count; ++i) {
        double v = readElement(impl_->data, impl_->dataType, storageOffset(i));
        // An int32 element comes back from double unchanged and needs no clamping. The other types
        // follow the rule of writeElement: NaN gives 0, and 1e10 gives 2147483647.
        if (impl_->dataType == MLMultiArrayDataType::int32) {
            values[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(v);
        } else {
            v = v != v ? 0.0
                       : std::max<double>(std::numeric_limits<std::int32_t>::min(),
                                          std::min<double>(std::numeric_limits<std::int32_t>::max(), v));
            values[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(v);
        }
    }
    return values;
}

void MLMultiArray::assignFloats(const float* values) {
    if (impl_->dataType == MLMultiArrayDataType::float32 && isContiguous()) {
        if (impl_->count) std::memcpy(impl_->data, values, static_cast<std::size_t>(impl_->count) * sizeof(float));
        return;
    }
    // Writing through storageOffset leaves the padding between rows untouched, and an int32 array
    // saturates as it does in `set`.
    for (std::int64_t i = 0; i < impl_->count; ++i) writeElement(impl_->data, impl_->dataType, storageOffset(i), values[i]);
}

std::string MLMultiArray::description() const {
    // This test makes the method usable on an empty reference, whereas the accessors above
    // dereference `impl_` directly.
    if (!impl_) return "MLMultiArray(null)";
    std::ostringstream out;
    out << "MLMultiArray(" << dataTypeName(impl_->dataType) << ", shape " << shapeText(impl_->shape) << ", strides "
        << shapeText(impl_->strides) << ")";
    return out.str();
}

} // namespace tolvek::ml
