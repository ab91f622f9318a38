#pragma once

#include "platform/ml/MLMultiArray.h"

#include <vector>

namespace kelvane {

// Greedy class choice per frame of a logits array.
class LogitsArgmax {
public:
    LogitsArgmax() = delete;

    // `logits`: [batch, frames, classes] of float32 or float16 (any strides; other element
    // types are read through their values); only batch 0 is read. Returns, for frames
    // 0 ... frames - 1, the index of the largest class value: ties go to the lowest index,
    // NaN never wins (a row of NaN gives 0), and zero classes give 0. Throws
    // std::invalid_argument for an array that is not three-dimensional, a negative frame
    // count or more frames than the array holds.
    static std::vector<int> argmaxPerFrame(const tolvek::ml::MLMultiArray& logits, int frames);

    // The same scan over `count` values at values[0], values[stride], ...
    static int argmax(const float* values, std::int64_t count, std::int64_t stride = 1);
    // The scan starting from `startValue` at `startIndex`: a value must be strictly larger
    // than everything before it, the start included, to be taken.
    static int argmax(const float* values, std::int64_t count, std::int64_t stride, float startValue, int startIndex);

    // The same scan over every element of an array of any element type and strides, in
    // row-major order.
    static int argmaxAll(const tolvek::ml::MLMultiArray& logits);
};

} // namespace kelvane
