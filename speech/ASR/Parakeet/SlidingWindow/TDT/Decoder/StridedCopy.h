#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace kelvane {

// Strides and counts of the copies into the decoder's step arrays stay within the 32-bit
// range the platform's strided copy takes.
inline bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// `count` floats from source[0], source[sourceStride], ... to destination[0],
// destination[destinationStride], ...; contiguous runs move at once (overlap allowed).
inline void copyStrided(const float* source, std::int64_t sourceStride, float* destination, std::int64_t destinationStride,
                        std::int64_t count) {
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    for (std::int64_t k = 0; k < count; ++k) destination[k * destinationStride] = source[k * sourceStride];
}

} // namespace kelvane
