#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvek::ml {

class WeightMapping;

// The weight W [n, k] of a linear layer or of a matrix product with a constant operand
// (applied as x · Wᵀ), kept in the precision the bundle stores it in. Element (col, p) of W
// is element `col * colStride + p * depthStride` of the stored tensor, so a linear weight
// [n, k] and a right operand [k, n] are both described without moving anything.
struct CompactMatrix {
    enum class Kind : std::uint8_t {
        f32,     // 32-bit floats
        f16,     // IEEE half precision
        bf16,    // bfloat16
        affine8, // (code - zero) * scale with int8 or uint8 codes
        palette, // table[index] with `bits`-wide indices packed from the lowest bit up
    };
    enum class Axis : std::uint8_t { none, column, depth }; // what an affine scale varies along

    Kind kind = Kind::f32;
    std::int64_t n = 0, k = 0;
    std::int64_t colStride = 0, depthStride = 1;
    const std::uint8_t* data = nullptr; // values, codes or packed indices
    std::size_t bytes = 0;
    const WeightMapping* mapping = nullptr; // the weight file mapping `data` lies in, if any
    std::shared_ptr<const void> owner;      // keeps `data` (and the mapping) alive

    bool unsignedCodes = false; // affine8
    Axis axis = Axis::none;     // affine8: one scale and zero point, or one per column or depth
    std::vector<float> scale;
    std::vector<std::int32_t> zero;

    std::vector<float> table; // palette: 2 to 256 entries
    unsigned bits = 0;

    std::int64_t flat(std::int64_t col, std::int64_t p) const { return col * colStride + p * depthStride; }
    // The stored code (affine8, as a signed value) or index (palette) of an element.
    std::int32_t code(std::int64_t col, std::int64_t p) const;
    std::uint32_t index(std::int64_t col, std::int64_t p) const;
    // The element's value as a float (what expanding the constant gives).
    float at(std::int64_t col, std::int64_t p) const;
    float scaleAt(std::int64_t col, std::int64_t p) const;
    std::int32_t zeroAt(std::int64_t col, std::int64_t p) const;
    // Whether scale and zero point are the same along each column (none or column axis).
    bool columnAffine() const { return kind == Kind::affine8 && axis != Axis::depth; }
};

} // namespace tolvek::ml
