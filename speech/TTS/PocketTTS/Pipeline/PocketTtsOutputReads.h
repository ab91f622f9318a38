#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvane::PocketTtsSynthesizer {

// The first `count` values of a model output in its logical (row-major) order, read by its
// element type and through its strides, so an f16 or padded output gives the same numbers as
// a contiguous f32 one. An output holding fewer values throws
// PocketTTSError::processingFailed naming `outputName`.
std::vector<float> readOutputFloats(const tolvek::ml::MLMultiArray& array, std::int64_t count, std::string_view outputName);

} // namespace kelvane::PocketTtsSynthesizer
