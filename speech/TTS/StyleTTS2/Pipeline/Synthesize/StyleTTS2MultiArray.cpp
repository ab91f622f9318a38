/*
 * Copies flat vectors into typed model arrays and back. Both makers go through one template that
 * compares the shape with the number of values before it creates the array, so the raw copy cannot
 * run past either buffer.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.h"

#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <cstring>
#include <string>

namespace kelvane::StyleTTS2MultiArray {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

void requireElementCount(const std::vector<std::int64_t>& shape, std::size_t count) {
    std::int64_t elements = 1;
    // Remembers a failure, because `elements` holds a wrapped number after an overflow and could
    // match the count by chance.
    bool fits = true;
    for (const std::int64_t d : shape)
        if (d < 0 || __builtin_mul_overflow(elements, d, &elements)) fits = false;
    if (!fits || static_cast<std::uint64_t>(elements) != count)
        throw StyleTTS2Error::invalidTensorShape("multi_array", tolvek::ml::shapeText(shape), std::to_string(count) + " values");
}

// T must have the size of one element of `type`, as the bytes are copied without conversion.
template <class T>
MLMultiArray make(const std::vector<T>& values, const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) {
    requireElementCount(shape, values.size());
    MLMultiArray array(shape, type);
    // An empty vector may return a null pointer, which memcpy must not be given even for 0 bytes.
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

} // namespace

MLMultiArray makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    return make(values, shape, MLMultiArrayDataType::float32);
}

MLMultiArray makeInt32(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape) {
    return make(values, shape, MLMultiArrayDataType::int32);
}

std::vector<float> extractFloats(const MLMultiArray& array) { return array.toFloats(); }

std::vector<std::int64_t> shape(const MLMultiArray& array) { return array.shape(); }

} // namespace kelvane::StyleTTS2MultiArray
