#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

// Gaussian noise reproducible bit for bit from a 64-bit seed: two SplitMix64 outputs per
// value, turned into one normal value by Box-Muller (cosine branch only) in 64-bit floats.
// A value type; each synthesis draws from its own.
struct StyleTTS2NoiseSource {
    std::uint64_t state = 0;

    // Seed 0 stands for 0xDEADBEEFCAFEBABE.
    explicit StyleTTS2NoiseSource(std::uint64_t seed);

    float nextGaussian();
    // `count` successive values; a negative count is refused with StyleTTS2Error.
    std::vector<float> nextGaussianArray(std::int64_t count);
};

} // namespace kelvane
