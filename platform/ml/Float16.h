#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvek::ml {

// IEEE 754 binary16 conversions (round to nearest, ties to even), the same results as the
// F16C instructions, which are used for whole rows when the processor has them.
std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

void floatsToHalves(const float* source, std::uint16_t* destination, std::size_t count);
void halvesToFloats(const std::uint16_t* source, float* destination, std::size_t count);

} // namespace tolvek::ml
