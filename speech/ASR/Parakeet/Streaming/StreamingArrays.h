#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>

namespace kelvane {

// Copies between the streaming recognizers' arrays, element by element through each array's
// strides, so model outputs laid out with padded rows are read correctly.

// `count` elements of `source` from storage offset `offset` on, `stride` apart, converted to
// float into destination[0], destination[destinationStride], ...; float32 runs move at once.
void copyToFloats(const tolvek::ml::MLMultiArray& source, std::int64_t offset, std::int64_t stride, float* destination,
                  std::int64_t destinationStride, std::int64_t count);

// [1, H, 1] float32 holding element [0, h, t] of a [N, H, T] array.
tolvek::ml::MLMultiArray frameColumn(const tolvek::ml::MLMultiArray& source, std::int64_t t);

} // namespace kelvane
