#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <vector>

namespace tolvek::ml {

// How the runtime lays out a fresh (unbacked) output array in memory. The shape is the same
// in every layout; only the strides differ, so readers that honour strides see the same
// values.
//   paddedRows: the innermost stored dimension is padded to a multiple of 16 elements
//               ([3, 589] is stored with strides [592, 1]).
//   transposed: the last two dimensions are stored swapped ([2, 3] with strides [1, 2]).
struct OutputLayout {
    bool paddedRows = false;
    bool transposed = false;
};

// Pads every output of two or more dimensions, whatever its layout says, with at least one
// element of padding per row, so every reader's stride path runs. Off unless the
// environment sets TOLVEK_ML_PAD_OUTPUTS=1 (read once); tests may switch it.
void setPaddedOutputs(bool padded);
bool paddedOutputs();

// Element strides of `shape` in `layout` (with the process-wide padding switch applied).
std::vector<std::int64_t> outputStrides(const std::vector<std::int64_t>& shape, const OutputLayout& layout);

// A new array of `shape` laid out as `layout`. Padding is zero; the elements themselves are
// left for the caller to write (every one of them). Throws MLModelError when the size
// cannot be allocated.
MLMultiArray newOutputArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type, const OutputLayout& layout);

} // namespace tolvek::ml
