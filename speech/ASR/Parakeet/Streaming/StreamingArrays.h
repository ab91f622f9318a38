#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Copies between the streaming recognizers' arrays, element by element through each array's
// strides, so model outputs laid out with padded rows are read correctly.

// `count` elements of `source` from storage offset `offset` on, `stride` apart, converted to
// float into destination[0], destination[destinationStride], ...; float32 runs move at once.
void copyToFloats(const tolvek::ml::MLMultiArray& source, std::int64_t offset, std::int64_t stride, float* destination,
                  std::int64_t destinationStride, std::int64_t count);

// [1, H, 1] float32 holding element [0, h, t] of a [N, H, T] array.
tolvek::ml::MLMultiArray frameColumn(const tolvek::ml::MLMultiArray& source, std::int64_t t);

// A prediction's output of that name when it is a multi-array; nothing when it is missing
// or holds another kind of value.
std::optional<tolvek::ml::MLMultiArray> outputArray(const tolvek::ml::MLFeatureProvider& output, const std::string& name);

// A new int32 array of `shape` whose element 0 is `value`.
tolvek::ml::MLMultiArray int32Array(const std::vector<std::int64_t>& shape, std::int32_t value);

// Dimension `axis` of a three-dimensional array whose first dimension is at least 1; any
// other array throws ASRError::processingFailed("<what> must be three-dimensional, got
// <shape>").
std::int64_t dimensionOf(const tolvek::ml::MLMultiArray& array, std::size_t axis, const char* what);

// The cache-aware encoders' mel input, float32 [1, melFeatures, totalMelFrames]: zeros, the
// mel cache's frames (none when it is null) from frame 0 on, then the chunk's frames from
// frame preEncodeCache on, as many as fit. Both are [1, bands, frames] read through their
// strides. Throws ASRError::processingFailed for an array that is not three-dimensional.
tolvek::ml::MLMultiArray prependMelFrames(const tolvek::ml::MLMultiArray& melCache, const tolvek::ml::MLMultiArray& chunkMel,
                                          std::int64_t totalMelFrames, std::int64_t melFeatures, std::int64_t preEncodeCache);
// The next chunk's mel cache: the chunk's last min(frames, preEncodeCache) frames, float32
// [1, melFeatures, n].
tolvek::ml::MLMultiArray lastMelFrames(const tolvek::ml::MLMultiArray& chunkMel, std::int64_t melFeatures,
                                       std::int64_t preEncodeCache);

} // namespace kelvane
