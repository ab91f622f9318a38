#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <vector>

// Conversion between flat arrays and multi-arrays for the StyleTTS2 stages.
namespace kelvane::StyleTTS2MultiArray {

// A new float32 / int32 array of `shape` holding `values` in row-major order. The product
// of the shape (1 for an empty shape) must equal the number of values, otherwise
// StyleTTS2Error (invalidTensorShape); the runtime's error for an array it cannot make
// passes through.
tolvek::ml::MLMultiArray makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape);
tolvek::ml::MLMultiArray makeInt32(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape);

// Every element as a 32-bit float in row-major order, read through the array's strides
// whatever its element type.
std::vector<float> extractFloats(const tolvek::ml::MLMultiArray& array);

std::vector<std::int64_t> shape(const tolvek::ml::MLMultiArray& array);

} // namespace kelvane::StyleTTS2MultiArray
