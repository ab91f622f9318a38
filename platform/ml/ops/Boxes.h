#pragma once

#include "platform/ml/Ops.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

// Boxes of tensor elements (see rt::Box): the slicing operations read them, the slice
// update and state writes replace them.
namespace tolvek::ml::rt {

// Every tensor element is four bytes wide, so copies move 32-bit words whatever the type.
using Word = std::int32_t;

// A double as an int32 element: NaN is 0, values beyond the range are clamped to it.
inline std::int32_t saturate(double v) {
    if (v != v) return 0;
    return static_cast<std::int32_t>(
        std::clamp<double>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// A shape seen around one axis: the product of the dimensions before it, its own, and the
// product of those after it.
struct AxisSplit {
    std::int64_t outer = 1, n = 1, inner = 1;
};

inline AxisSplit splitAt(const std::vector<std::int64_t>& shape, std::int64_t axis) {
    AxisSplit s;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (static_cast<std::int64_t>(k) < axis) s.outer *= shape[k];
        else if (static_cast<std::int64_t>(k) == axis) s.n = shape[k];
        else s.inner *= shape[k];
    }
    return s;
}

// The plain row-major strides of a shape, in elements.
std::vector<std::int64_t> rowMajorStrides(const std::vector<std::int64_t>& shape);

// The box that begin/end/stride (with their masks) select in a tensor of `shape`, clamped
// the way slicing by index clamps. `squeezed` receives the squeeze mask.
Box indexBox(const OpContext& ctx, const std::vector<std::int64_t>& shape, std::vector<bool>& squeezed);

// The box's elements of x as a new tensor of shape box.size.
Tensor readBox(const Tensor& x, const Box& box);

// Writes `values` (box.size elements, row-major) into the box of `target` in place.
void writeBox(Tensor& target, const Box& box, const Tensor& values);

// Calls body(rowIndex, offsetOfRowStart) for every innermost row of the box in a tensor
// with the given row-major strides (offset of element box.begin of that row).
template <class F>
void forEachBoxRow(const Box& box, const std::vector<std::int64_t>& strides, F body) {
    const std::size_t rank = box.size.size();
    const std::int64_t inner = rank ? box.size[rank - 1] : 1;
    std::int64_t rows = 1;
    for (std::size_t k = 0; k + 1 < rank; ++k) rows *= box.size[k];
    if (inner == 0) return;
    for (std::int64_t row = 0; row < rows; ++row) {
        std::int64_t rem = row, offset = 0;
        for (std::size_t k = rank ? rank - 1 : 0; k-- > 0;) {
            offset += (box.begin[k] + (rem % box.size[k]) * box.step[k]) * strides[k];
            rem /= box.size[k];
        }
        if (rank) offset += box.begin[rank - 1] * strides[rank - 1];
        body(row, offset);
    }
}

} // namespace tolvek::ml::rt
