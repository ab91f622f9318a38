#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane::AudioWAV {

// The bytes of a complete 16-bit PCM mono WAV file (44-byte header, then the samples).
// With `normalize`, samples are first divided by their peak magnitude. Samples are clamped
// to [-1, 1] and scaled by 32767; a NaN sample is written as silence.
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

} // namespace kelvane::AudioWAV
