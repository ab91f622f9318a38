/*
 * Produces repeatable random numbers: the constructor spreads one seed over four state words, each
 * raw draw steps them all, and bounded draws consume one or more raw draws.
 */
#include "speech/TTS/PocketTTS/Pipeline/SeededRNG.h"

#include <cassert>

namespace kelvane {

namespace {
// k must lie in 1...63; a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
} // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
    for (std::uint64_t i = 1; i <= 4; ++i) {
        std::uint64_t z = seed + i * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        state_[i - 1] = z ^ (z >> 31);
    }
}

std::uint64_t SeededRNG::next() {
    auto& [s0, s1, s2, s3] = state_;
    const std::uint64_t result = rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
}

std::uint32_t SeededRNG::next(std::uint32_t upperBound) {
    assert(upperBound != 0);
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
    if (static_cast<std::uint32_t>(m) < upperBound) {
        // Redrawing below this threshold removes the bias. For bound 10 it is 2^32 mod 10 = 6; for
        // a power of two it is 0.
        const std::uint32_t threshold = static_cast<std::uint32_t>(-upperBound) % upperBound; // (2^32 - bound) mod bound
        while (static_cast<std::uint32_t>(m) < threshold)
            m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
    }
    return static_cast<std::uint32_t>(m >> 32);
}

} // namespace kelvane
