/*
 * Gives access to model output arrays whatever their element type: a reader by storage offset, a
 * search for the maximum built on it, and the shape check and message text used when an output is
 * refused.
 */
#include "speech/ASR/Shared/OutputArrays.h"

#include "platform/ml/Float16.h"

#include <cstring>
#include <limits>

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

// Keeps pointers to the array and its buffer, not a copy, so the array must outlive the reader.
FloatReader::FloatReader(const MLMultiArray& array) : array_(&array), data_(array.dataPointer()), type_(array.dataType()) {}

float FloatReader::operator()(std::int64_t offset) const {
    switch (type_) {
    case MLMultiArrayDataType::float16: return tolvek::ml::halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
    default: return static_cast<float>(array_->valueAtOffset(offset));
    }
}

int argmaxOfArray(const MLMultiArray& array) {
    const std::int64_t count = array.count();
    const FloatReader read(array);
    const bool contiguous = array.isContiguous();
    float best = -std::numeric_limits<float>::max();
    std::int64_t bestIndex = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        // k counts in row-major order and is what gets returned; storageOffset turns it into a
        // buffer position when the elements are not packed.
        const float value = read(contiguous ? k : array.storageOffset(k));
        if (value > best) {
            best = value;
            bestIndex = k;
        }
    }
    return static_cast<int>(bestIndex);
}

// With a minimum of [1, 0, 560], the shape [1, 37, 560] can pass, while [1, 37, 512] and [37, 560]
// are refused.
bool outputCovers(const MLMultiArray& array, const std::vector<std::int64_t>& minimum) {
    const auto& shape = array.shape();
    if (shape.size() != minimum.size()) return false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] < minimum[k]) return false;
        if (array.strides()[k] < 0) return false;
    }
    return true;
}

std::string outputShapeText(const std::string& name, const MLMultiArray& array) {
    return "`" + name + "` has shape " + tolvek::ml::shapeText(array.shape()) + " and strides " +
           tolvek::ml::shapeText(array.strides());
}

} // namespace kelvane
