/*
 * Reads single elements of a stored weight and gives their value as a float, whatever kind it is
 * stored in. The position comes from the strides; affine weights then go through code, zero point
 * and scale, and palettes through a bit-packed index into the table. Positions are not checked, so
 * col and p must lie within n and k.
 */
#include "platform/ml/CompactMatrix.h"

#include "platform/ml/Float16.h"

#include <cstring>

namespace tolvek::ml {

std::int32_t CompactMatrix::code(std::int64_t col, std::int64_t p) const {
    const std::uint8_t byte = data[flat(col, p)];
    return unsignedCodes ? static_cast<std::int32_t>(byte) : static_cast<std::int32_t>(static_cast<std::int8_t>(byte));
}

std::uint32_t CompactMatrix::index(std::int64_t col, std::int64_t p) const {
    const auto bit = static_cast<std::uint64_t>(flat(col, p)) * bits;
    const std::size_t byte = static_cast<std::size_t>(bit / 8);
    std::uint32_t word = data[byte];
    // An index of up to 8 bits touches at most two bytes. With bits = 6, element 1 starts at bit 6
    // and takes two bits from byte 0 and four from byte 1. The test stops the last index from
    // reading past the data.
    if (byte + 1 < bytes) word |= static_cast<std::uint32_t>(data[byte + 1]) << 8;
    return (word >> (bit % 8)) & ((1u << bits) - 1u);
}

float CompactMatrix::scaleAt(std::int64_t col, std::int64_t p) const {
    return scale[axis == Axis::none ? 0 : static_cast<std::size_t>(axis == Axis::column ? col : p)];
}

std::int32_t CompactMatrix::zeroAt(std::int64_t col, std::int64_t p) const {
    return zero[axis == Axis::none ? 0 : static_cast<std::size_t>(axis == Axis::column ? col : p)];
}

float CompactMatrix::at(std::int64_t col, std::int64_t p) const {
    const std::int64_t e = flat(col, p);
    switch (kind) {
    case Kind::f32: {
        float v;
        std::memcpy(&v, data + e * 4, sizeof v);
        return v;
    }
    case Kind::f16: return halfToFloat(static_cast<std::uint16_t>(data[2 * e] | data[2 * e + 1] << 8));
    case Kind::bf16: {
        const std::uint32_t bits32 = static_cast<std::uint32_t>(data[2 * e] | data[2 * e + 1] << 8) << 16;
        float v;
        std::memcpy(&v, &bits32, sizeof v);
        return v;
    }
    case Kind::affine8:
        // The expression constant expansion uses, so expanded and compact weights agree.
        return (static_cast<float>(code(col, p)) - static_cast<float>(zeroAt(col, p))) * scaleAt(col, p);
    case Kind::palette: return table[index(col, p)];
    }
    return 0.0f;
}

} // namespace tolvek::ml
