#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kelvane::Supertonic3LatentSampler {

// Uniform floats in [0, 1).
using RandomSource = std::function<float()>;

// The system's random generator (getrandom(2)): 24 random bits scaled by 2^-24, never 1.0.
// Not seeded, so two runs give different noise.
RandomSource systemRandom();
// A deterministic source for tests: the same seed gives the same sequence.
RandomSource seededRandom(std::uint64_t seed);

// The most audio one chunk may describe: a predicted duration (after the speed factor)
// longer than this is refused before anything is sized from it.
inline constexpr double maxChunkSeconds = 600.0;

// The most values a starting latent may hold (bsz × channels × length).
inline constexpr std::int64_t maxLatentValues = std::int64_t{1} << 28;

// Samples of a duration (seconds × rate, truncated), or -1 when the duration is not finite,
// negative, longer than maxChunkSeconds, or the product does not fit 64 bits.
std::int64_t waveLength(float duration, std::int64_t sampleRate);

struct LatentDims {
    std::int64_t bsz = 0;
    std::int64_t channels = 0;
    std::int64_t length = 0;
};

struct NoisyLatent {
    std::vector<float> noisyLatent; // bsz × channels × length, row-major
    std::vector<float> latentMask;  // bsz × length
    LatentDims dims;
};

// Gaussian starting latent (Box-Muller, cosine branch, two draws per element) of the
// longest duration's latent length, with each item's steps after its own length zeroed and
// masked out. Throws Supertonic3Error inferenceFailed ("duration_predictor") for a duration
// waveLength refuses, and invalidTensorShape ("latent") for geometry that is not positive or
// a latent of more than maxLatentValues values.
NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                              std::int64_t chunkCompress, std::int64_t latentDim, RandomSource rng = {});

// Latent steps of a wave: ceil(wave / (baseChunkSize × chunkCompress)), 0 for no samples.
std::int64_t latentLength(std::int64_t waveLength, std::int64_t baseChunkSize, std::int64_t chunkCompress);

// lengths.size() × maxLen floats: 1.0 where t < min(lengths[i], maxLen), else 0.0.
std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);

} // namespace kelvane::Supertonic3LatentSampler
