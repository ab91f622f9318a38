/*
 * Copies flat lists of values into typed arrays of a given shape, and reads arrays back as floats.
 * Both constructors share one template, which refuses a list whose size differs from the shape's
 * element count before it creates the array.
 */
#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.h"

#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kelvane::Supertonic3MultiArray {

namespace {

// The element count of a shape, or -1 when a dimension is negative or the product overflows.
std::int64_t expectedCount(const std::vector<std::int64_t>& shape) {
    // Starting at 1 gives an empty shape one element.
    std::int64_t count = 1;
    for (const auto dim : shape) {
        if (dim < 0) return -1;
        // Divides to test for overflow before multiplying. The test for `dim > 0` avoids dividing
        // by zero; a zero dimension simply makes the count 0.
        if (dim > 0 && count > std::numeric_limits<std::int64_t>::max() / dim) return -1;
        count *= dim;
    }
    return count;
}

template <typename T>
tolvek::ml::MLMultiArray make(const char* stage, const std::vector<T>& values, const std::vector<std::int64_t>& shape,
                              tolvek::ml::MLMultiArrayDataType type) {
    const std::int64_t expected = expectedCount(shape);
    // The negative case is tested first, since -1 turned unsigned would be a huge count and not an
    // error mark.
    if (expected < 0 || static_cast<std::uint64_t>(expected) != values.size())
        throw Supertonic3Error::invalidTensorShape(stage, std::to_string(expected) + " (shape " + tolvek::ml::shapeText(shape) + ")",
                                                   std::to_string(values.size()));
    tolvek::ml::MLMultiArray array(shape, type);
    // Copies raw bytes, so T must have the size and layout of the element type passed in `type`;
    // the two callers below pair them. An empty list has nothing to copy, and its data pointer may
    // be null.
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

} // namespace

tolvek::ml::MLMultiArray makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    return make("makeFloat32", values, shape, tolvek::ml::MLMultiArrayDataType::float32);
}

tolvek::ml::MLMultiArray makeInt32(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape) {
    return make("makeInt32", values, shape, tolvek::ml::MLMultiArrayDataType::int32);
}

std::vector<float> extractFloats(const tolvek::ml::MLMultiArray& array) { return array.toFloats(); }

} // namespace kelvane::Supertonic3MultiArray
