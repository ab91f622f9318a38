#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <vector>

namespace kelvane::Supertonic3MultiArray {

// A new array of that shape holding the values row-major. Throws Supertonic3Error
// invalidTensorShape (stage "makeFloat32" / "makeInt32") when the value count is not the
// product of the shape (1 for an empty shape); the platform's own error passes through.
tolvek::ml::MLMultiArray makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape);
tolvek::ml::MLMultiArray makeInt32(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape);

// Every element in row-major order as a float, read through the array's strides and
// converted from its element type.
std::vector<float> extractFloats(const tolvek::ml::MLMultiArray& array);

} // namespace kelvane::Supertonic3MultiArray
