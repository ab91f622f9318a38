/*
 * Builds the random starting latent for a batch of predicted durations. Each duration becomes a
 * sample count and then a number of latent steps; the longest sets the common length, and shorter
 * items are zeroed and masked after their own end. Geometry, durations and total size are checked
 * in that order before the latent is allocated. Random sources are closures over shared state:
 * copies of one source continue a single sequence, and nothing in them synchronises calls from
 * several threads.
 */
#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.h"

#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace kelvane::Supertonic3LatentSampler {

namespace {

constexpr float twoPi = 6.283185f;
// A float holds 24 significant bits, so a 24-bit integer times this is exact and at most 1 -
// 2^-24.
constexpr float uniformScale = 1.0f / 16777216.0f; // 2^-24

// Random words fetched from the kernel a page at a time, so a latent of many thousand
// elements costs a few system calls.
struct SystemWords {
    std::array<std::uint32_t, 1024> words{};
    // Starts at the end, so the first take fetches a page.
    std::size_t next = words.size();

    std::uint32_t take() {
        if (next == words.size()) {
            auto* bytes = reinterpret_cast<unsigned char*>(words.data());
            std::size_t filled = 0;
            // getrandom may return fewer bytes than asked for, or be interrupted by a signal
            // before it gives any, so the loop goes on until the page is full.
            while (filled < sizeof(words)) {
                const ssize_t got = getrandom(bytes + filled, sizeof(words) - filled, 0);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
                }
                filled += static_cast<std::size_t>(got);
            }
            // Reset only once the page is full: after a failed fetch `next` still stands at the
            // end, and the next take fetches anew instead of handing out a partly filled page.
            next = 0;
        }
        return words[next++];
    }
};

void requirePositive(std::int64_t value, const char* name) {
    if (value <= 0)
        throw Supertonic3Error::invalidTensorShape("latent", std::string(name) + " > 0",
                                                   std::string(name) + "=" + std::to_string(value));
}

} // namespace

RandomSource systemRandom() {
    auto words = std::make_shared<SystemWords>();
    // Dropping the low 8 of 32 bits leaves 24, which convert to float exactly. Converting all 32
    // could round up and give 1.0.
    return [words] { return static_cast<float>(words->take() >> 8) * uniformScale; };
}

RandomSource seededRandom(std::uint64_t seed) {
    // Held by pointer because std::function is copyable: a copy advances the same state and does
    // not replay the sequence.
    auto state = std::make_shared<std::uint64_t>(seed);
    return [state] {
        // splitmix64
        std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The upper 24 of the 64 bits, scaled as in systemRandom.
        return static_cast<float>(z >> 40) * uniformScale;
    };
}

std::int64_t waveLength(float duration, std::int64_t sampleRate) {
    // Finiteness is tested here because a NaN would pass the comparisons that follow.
    if (!std::isfinite(duration) || duration < 0.0f || static_cast<double>(duration) > maxChunkSeconds || sampleRate < 0) return -1;
    const double samples = static_cast<double>(duration) * static_cast<double>(sampleRate);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!(samples < 9223372036854775808.0)) return -1;
    // Converting a double outside the range of the integer type is undefined, hence the check
    // before it. 1.5 s at 44100 Hz gives 66150.
    return static_cast<std::int64_t>(samples);
}

// The product of the two chunk factors must be positive and fit 64 bits; sampleNoisyLatent makes
// sure of both before it calls this.
std::int64_t latentLength(std::int64_t wave, std::int64_t baseChunkSize, std::int64_t chunkCompress) {
    if (wave <= 0) return 0;
    const std::int64_t chunk = baseChunkSize * chunkCompress;
    // Rounds up without adding to `wave`, which could overflow. With 512 x 6 = 3072 samples per
    // step, 66150 samples are 21 full steps and a remainder, so 22.
    return wave / chunk + (wave % chunk != 0 ? 1 : 0);
}

std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen) {
    const std::int64_t width = std::max<std::int64_t>(maxLen, 0);
    std::vector<float> values(lengths.size() * static_cast<std::size_t>(width), 0.0f);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::int64_t ones = std::clamp<std::int64_t>(lengths[i], 0, width);
        // Rows lie one after another in a single vector: row i starts at i * width.
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(width)), ones, 1.0f);
    }
    return values;
}

NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                              std::int64_t chunkCompress, std::int64_t latentDim, RandomSource rng) {
    requirePositive(sampleRate, "sampleRate");
    requirePositive(baseChunkSize, "baseChunkSize");
    requirePositive(chunkCompress, "chunkCompress");
    requirePositive(latentDim, "latentDim");
    constexpr std::int64_t limit = std::int64_t{1} << 24;
    // Divides the limit where multiplying could overflow. With chunkCompress 6 the largest value
    // accepted is 16777216 / 6 = 2796202; a chunkCompress above the limit makes the quotient 0 and
    // refuses any positive value.
    if (baseChunkSize > limit / chunkCompress || latentDim > limit / chunkCompress)
        throw Supertonic3Error::invalidTensorShape("latent", "chunk and channel counts below " + std::to_string(limit),
                                                   std::to_string(baseChunkSize) + " x " + std::to_string(chunkCompress) + ", " +
                                                       std::to_string(latentDim) + " x " + std::to_string(chunkCompress));

    // Every size below comes from these lengths, so they are all checked before anything is allocated.
    std::vector<std::int64_t> ownLengths;
    ownLengths.reserve(durations.size());
    std::int64_t length = 0;
    for (const float duration : durations) {
        const std::int64_t wave = waveLength(duration, sampleRate);
        if (wave < 0)
            throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                    "duration " + std::to_string(duration) + " s is not a finite length of at most " +
                                                        std::to_string(static_cast<int>(maxChunkSeconds)) + " s");
        ownLengths.push_back(latentLength(wave, baseChunkSize, chunkCompress));
        // Stays 0 for an empty batch or when no duration yields a sample; the latent is then
        // empty.
        length = std::max(length, ownLengths.back());
    }

    // A configuration with an outlandish sample rate or tiny chunks could still ask for more
    // than any chunk needs (ten minutes at 44100 Hz is 1.2 million values).
    const double values =
        static_cast<double>(durations.size()) * static_cast<double>(latentDim * chunkCompress) * static_cast<double>(length);
    // The product is formed in double because it could wrap in 64-bit integers and slip under the
    // limit.
    if (values > static_cast<double>(maxLatentValues))
        throw Supertonic3Error::invalidTensorShape("latent", "at most " + std::to_string(maxLatentValues) + " values",
                                                   std::to_string(durations.size()) + " x " +
                                                       std::to_string(latentDim * chunkCompress) + " x " + std::to_string(length));

    NoisyLatent result;
    result.dims.bsz = static_cast<std::int64_t>(durations.size());
    result.dims.channels = latentDim * chunkCompress;
    result.dims.length = length;
    if (!rng) rng = systemRandom();

    const std::size_t rowLength = static_cast<std::size_t>(length);
    const std::size_t channels = static_cast<std::size_t>(result.dims.channels);
    result.noisyLatent.resize(durations.size() * channels * rowLength);
    // Noise is drawn for the padded steps too, so with a seeded source an item's values depend on
    // the batch's common length and on the items before it.
    for (float& value : result.noisyLatent) {
        // Two separate statements fix the order of the draws; inside one expression the compiler
        // could choose it, and a seed would no longer pin down the result.
        const float u1 = rng();
        const float u2 = rng();
        // The floor keeps log away from zero, where the result would be infinite, and bounds the
        // values at about 4.29 in size, the root of -2 ln(0.0001).
        value = std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f))) * std::cos(twoPi * u2);
    }
    result.latentMask = mask(ownLengths, length);
    for (std::size_t item = 0; item < durations.size(); ++item) {
        const std::size_t own = static_cast<std::size_t>(ownLengths[item]);
        // An item as long as the batch has no padding.
        if (own >= rowLength) continue;
        for (std::size_t c = 0; c < channels; ++c) {
            // Start of one channel's steps: with 4 channels and length 10, channel 2 of item 1
            // begins at (1 * 4 + 2) * 10 = 60.
            float* row = result.noisyLatent.data() + (item * channels + c) * rowLength;
            std::fill(row + own, row + rowLength, 0.0f);
        }
    }
    return result;
}

} // namespace kelvane::Supertonic3LatentSampler
