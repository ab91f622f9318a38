/*
 * Draws normal noise from a 64-bit counter: a value hashes the next two counter positions into two
 * uniforms and combines them, so the sequence depends on the seed and on how many values were
 * drawn before.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.h"

#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <cmath>
#include <limits>
#include <string>

namespace kelvane {

namespace {

constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;

std::uint64_t mix(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

// [0, 1) from the top 53 bits; 0 becomes the smallest normal double so the logarithm stays finite.
double uniform(std::uint64_t z) {
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    return u == 0.0 ? std::numeric_limits<double>::min() : u;
}

} // namespace

StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed) : state(seed == 0 ? 0xDEADBEEFCAFEBABEull : seed) {}

float StyleTTS2NoiseSource::nextGaussian() {
    const double u1 = uniform(mix(state + golden));
    const double u2 = uniform(mix(state + 2 * golden));
    // Moves past both positions just read, so the next draw starts on fresh ones; unsigned
    // overflow simply wraps.
    state += 2 * golden;
    const double twoPi = 6.283185307179586;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(twoPi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::int64_t count) {
    if (count < 0) throw StyleTTS2Error::invalidTensorShape("noise", "a count of at least 0", std::to_string(count));
    std::vector<float> values(static_cast<std::size_t>(count));
    // Filled front to back, so calls for 2 and then 3 values match one call for 5.
    for (float& value : values) value = nextGaussian();
    return values;
}

} // namespace kelvane
