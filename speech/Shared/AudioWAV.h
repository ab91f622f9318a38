#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane::AudioWAV {

// The bytes of a complete 16-bit PCM mono WAV file (44-byte header, then the samples).
// With `normalize`, samples are first divided by the peak magnitude of the finite ones.
// Samples are clamped to [-1, 1] (an infinite one keeps its sign at full scale) and scaled
// by 32767, fraction dropped; a NaN sample is written as silence.
// Throws std::invalid_argument for a rate the header cannot state (not at least 1 Hz, or a
// byte rate past 32 bits) and std::length_error for more samples than its 32-bit sizes
// count, before anything is encoded.
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

} // namespace kelvane::AudioWAV
