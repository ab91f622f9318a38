/*
 * Checks how predicted durations become a batch of starting noise, and how flat value lists become
 * typed arrays and back. Seconds are turned into samples, samples into latent frames by rounding
 * up, and the longest item sets the length the whole batch is padded to, with a mask marking each
 * item's own frames. Random sources are passed in as callables, so a fixed or seeded one makes the
 * noise predictable. The array tests cover shape checks when building, and reading back across
 * element types and strides.
 */
#include "platform/ml/MLMultiArray.h"
#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.h"
#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace kelvane::testing {
namespace {

namespace Sampler = Supertonic3LatentSampler;

// Uses a geometry where one latent frame covers 512 * 6 = 3072 samples and each item has 24 * 6 =
// 144 channels. The default seed makes repeated calls give equal noise.
Sampler::NoisyLatent sample(const std::vector<float>& durations, Sampler::RandomSource rng = Sampler::seededRandom(1)) {
    return Sampler::sampleNoisyLatent(durations, 44100, 512, 6, 24, std::move(rng));
}

TEST(Supertonic3LatentSampler, SizesTheLatentFromTheLongestDuration) {
    struct Case {
        std::vector<float> durations;
        std::int64_t length;
        // One entry per duration, before padding to the batch length; the expected mask is built
        // from these.
        std::vector<std::int64_t> ownLengths;
    };
    const std::vector<Case> cases = {
        {{1.0f}, 15, {15}}, // 44100 samples / 3072 = 14.36, rounded up
        {{0.05f}, 1, {1}},  // 2205 samples
        {{2.0f}, 29, {29}}, // 88200 / 3072 = 28.7
        {{1.0f, 0.5f}, 15, {15, 8}}, {{}, 0, {}},
    };
    for (const auto& c : cases) {
        const auto latent = sample(c.durations);
        EXPECT_EQ(latent.dims.bsz, static_cast<std::int64_t>(c.durations.size()));
        EXPECT_EQ(latent.dims.channels, 144);
        EXPECT_EQ(latent.dims.length, c.length);
        EXPECT_EQ(latent.noisyLatent.size(), c.durations.size() * 144 * static_cast<std::size_t>(c.length));
        EXPECT_EQ(latent.latentMask, Sampler::mask(c.ownLengths, c.length));
    }

    // The shorter item's noise is zero after its own length in every channel.
    const auto two = sample({1.0f, 0.5f});
    for (std::size_t channel = 0; channel < 144; ++channel)
        for (std::size_t t = 0; t < 15; ++t) {
            // The layout is batch, channel, time: item 1 starts after the 144 channel rows of item
            // 0, and each row holds 15 frames. Channel 2 of item 1 at frame 8 is therefore index
            // 146 * 15 + 8 = 2198.
            const float value = two.noisyLatent[(144 + channel) * 15 + t];
            if (t >= 8) {
                EXPECT_EQ(value, 0.0f) << channel << " " << t;
            }
        }
    // The mask has one row of 15 per item and no channel axis in its data, so the second item's
    // row starts at 15. Its 22050 samples / 3072 = 7.18 round up to 8 ones.
    EXPECT_EQ(std::count(two.latentMask.begin() + 15, two.latentMask.end(), 1.0f), 8);

    // Rounding up happens only past a full frame: 3072 samples still fit one frame, 3073 need a
    // second, and no samples give no frame.
    EXPECT_EQ(Sampler::latentLength(0, 512, 6), 0);
    EXPECT_EQ(Sampler::latentLength(3072, 512, 6), 1);
    EXPECT_EQ(Sampler::latentLength(3073, 512, 6), 2);
}

TEST(Supertonic3LatentSampler, DrawsBoxMullerNoise) {
    // A source that always gives 0: sqrt(-2 ln 0.0001) · cos 0.
    const auto zeros = sample({0.05f}, [] { return 0.0f; });
    // The logarithm of 0 is infinite, so a zero draw has to come out as a finite value; 4.2919 is
    // what u1 = 0.0001 yields.
    for (const float value : zeros.noisyLatent) EXPECT_NEAR(value, 4.2919f, 1e-4f);

    // Two draws per element, u1 first.
    std::vector<float> draws = {0.5f, 0.25f};
    std::size_t next = 0;
    // 2205 samples fit one 4096-sample frame with one channel, so exactly one element is drawn.
    // With u1 = 0.5 and u2 = 0.25 the result is close to 0, while swapped draws would give about
    // -1.67, so the check also fixes the order.
    const auto pair = Sampler::sampleNoisyLatent({0.05f}, 44100, 4096, 1, 1, [&] { return draws[next++ % 2]; });
    ASSERT_EQ(pair.noisyLatent.size(), 1u);
    EXPECT_EQ(next, 2u);
    EXPECT_NEAR(pair.noisyLatent[0], std::sqrt(-2.0f * std::log(0.5f)) * std::cos(6.283185f * 0.25f), 1e-6f);

    // The system source: 24-bit values in [0, 1), not repeating.
    auto system = Sampler::systemRandom();
    std::set<float> seen;
    for (int i = 0; i < 5000; ++i) {
        const float u = system();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        // Scaling a float by 2^24 is exact, so a value with at most 24 fractional bits must land
        // on a whole number.
        EXPECT_EQ(u * 16777216.0f, std::floor(u * 16777216.0f));
        seen.insert(u);
    }
    // A few of the 5000 draws may collide by chance among 2^24 values, so the bound leaves room
    // for that.
    EXPECT_GT(seen.size(), 4900u);
    EXPECT_NE(sample({1.0f}, Sampler::systemRandom()).noisyLatent, sample({1.0f}, Sampler::systemRandom()).noisyLatent);
    EXPECT_EQ(sample({1.0f}, Sampler::seededRandom(7)).noisyLatent, sample({1.0f}, Sampler::seededRandom(7)).noisyLatent);
}

TEST(Supertonic3LatentSampler, RefusesDurationsThatCannotSizeAChunk) {
    for (const float duration :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f, -1.0f, 600.5f}) {
        // The conversion reports a refusal as -1 instead of throwing; sampling the same duration
        // then raises the error.
        EXPECT_EQ(Sampler::waveLength(duration, 44100), -1) << duration;
        try {
            sample({duration});
            ADD_FAILURE() << duration;
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.kind(), Supertonic3Error::Kind::inferenceFailed) << duration;
            EXPECT_NE(std::string(error.what()).find("duration_predictor"), std::string::npos);
        }
    }
    // 600 s is the longest accepted duration: 600 * 44100 = 26460000 samples, while 600.5 s above
    // is refused.
    EXPECT_EQ(Sampler::waveLength(600.0f, 44100), 26460000);
    EXPECT_EQ(Sampler::waveLength(1.0f, std::numeric_limits<std::int64_t>::max()), -1);
    // Geometry from a configuration that would size an absurd latent.
    for (const auto& [rate, chunk] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{44100, 0}, {0, 512}, {1'000'000'000'000, 1}}) {
        // The duration of 1 s is valid here, so the error must be about the shape and not blame
        // the duration model.
        try {
            Sampler::sampleNoisyLatent({1.0f}, rate, chunk, 6, 24);
            ADD_FAILURE() << rate << " " << chunk;
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.kind(), Supertonic3Error::Kind::invalidTensorShape) << error.what();
        }
    }
}

TEST(Supertonic3MultiArray, MakesArraysOfTheirShape) {
    // Values fill the last axis first: position {1, 2} is element 1 * 3 + 2 = 5, which holds 6.
    const auto array = Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(array.shape(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(array.dataType(), tolvek::ml::MLMultiArrayDataType::float32);
    EXPECT_EQ(array.at({1, 2}), 6.0);
    // An empty shape has an element count of 1, the empty product, so a single value matches it.
    EXPECT_NO_THROW(Supertonic3MultiArray::makeFloat32({7}, {}));

    struct Case {
        std::vector<std::int64_t> shape;
        std::size_t values;
        std::string expected;
    };
    // The expected count is the product of the shape, 2 * 4 = 8, and has to equal the number of
    // values given; both too few values and the shape itself appear in the message.
    for (const auto& c : std::vector<Case>{{{2, 4}, 6, "8 (shape [2, 4])"}, {{1, 128}, 120, "128 (shape [1, 128])"}}) {
        try {
            Supertonic3MultiArray::makeFloat32(std::vector<float>(c.values), c.shape);
            ADD_FAILURE() << c.expected;
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.errorDescription(),
                      "Supertonic3 makeFloat32 tensor shape mismatch: expected " + c.expected + ", got " + std::to_string(c.values));
        }
    }
    try {
        Supertonic3MultiArray::makeInt32({1, 2}, {3});
        ADD_FAILURE();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.errorDescription(), "Supertonic3 makeInt32 tensor shape mismatch: expected 3 (shape [3]), got 2");
    }
    // Extraction converts to float whatever the stored type, so integers come back as floats too.
    const auto ints = Supertonic3MultiArray::makeInt32({-3, 9}, {1, 2});
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(ints), (std::vector<float>{-3.0f, 9.0f}));
}

TEST(Supertonic3MultiArray, ExtractsEveryElementTypeThroughStrides) {
    tolvek::ml::MLMultiArray half({2}, tolvek::ml::MLMultiArrayDataType::float16);
    half.set(0, 0.5);
    half.set(1, -2.0);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(half), (std::vector<float>{0.5f, -2.0f}));

    tolvek::ml::MLMultiArray wide({2}, tolvek::ml::MLMultiArrayDataType::float64);
    wide.set(0, 1.25);
    wide.set(1, 3.0);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(wide), (std::vector<float>{1.25f, 3.0f}));

    // Rows of two stored with a stride of four: only the addressed elements come back.
    auto storage = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, -1, -1, 3, 4, -1, -1});
    // Element (row, column) sits at row * 4 + column, so the second row starts at index 4 and the
    // -1 fillers are skipped. The array does not own the buffer; the callback's captured pointer
    // keeps it alive.
    tolvek::ml::MLMultiArray padded(storage->data(), {2, 2}, tolvek::ml::MLMultiArrayDataType::float32, {4, 1}, [storage](void*) {});
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(padded), (std::vector<float>{1, 2, 3, 4}));
}

} // namespace
} // namespace kelvane::testing
