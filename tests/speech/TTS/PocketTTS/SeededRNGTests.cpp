// The seeded generator and the flow noise drawn from it. The expected words come from an
// independent transcription of SplitMix64 and xoshiro256**: any change of algorithm, constant
// or order of draws shows here.
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsFlowSampling.h"
#include "speech/TTS/PocketTTS/Pipeline/SeededRNG.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace kelvane {
namespace {

TEST(SeededRNG, FirstStatesAndValuesForFixedSeeds) {
    struct Row {
        std::uint64_t seed;
        std::array<std::uint64_t, 4> state;
        std::array<std::uint64_t, 3> values;
    };
    const Row rows[] = {
        {0,
         {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL},
         {0x99ec5f36cb75f2b4ULL, 0xbf6e1f784956452aULL, 0x1a5f849d4933e6e0ULL}},
        {1,
         {0x910a2dec89025cc1ULL, 0xbeeb8da1658eec67ULL, 0xf893a2eefb32555eULL, 0x71c18690ee42c90bULL},
         {0xb3f2af6d0fc710c5ULL, 0x853b559647364ceaULL, 0x92f89756082a4514ULL}},
        {42,
         {0xbdd732262feb6e95ULL, 0x28efe333b266f103ULL, 0x47526757130f9f52ULL, 0x581ce1ff0e4ae394ULL},
         {0x15780b2e0c2ec716ULL, 0x6104d9866d113a7eULL, 0xae17533239e499a1ULL}},
        {0xFFFFFFFFFFFFFFFFULL,
         {0xe4d971771b652c20ULL, 0xe99ff867dbf682c9ULL, 0x382ff84cb27281e9ULL, 0x6d1db36ccba982d2ULL},
         {0x8f5520d52a7ead08ULL, 0xc476a018caa1802dULL, 0x81de31c0d260469eULL}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seed);
        SeededRNG rng(row.seed);
        EXPECT_EQ(rng.state(), row.state);
        for (std::uint64_t value : row.values) EXPECT_EQ(rng.next(), value);
    }
}

TEST(SeededRNG, EqualSeedsAgreeAndCopiesContinueOnTheirOwn) {
    SeededRNG a(7), b(7);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
    SeededRNG copy = a;
    const std::uint64_t fromCopy = copy.next();
    copy.next();
    EXPECT_EQ(a.next(), fromCopy);
}

// Lemire's draw over the low 32 bits: the product's high half, with the redraw threshold
// (2^32 - bound) mod bound.
TEST(SeededRNG, BoundedDrawsAtTheBounds) {
    {
        SeededRNG rng(5);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng.next(1u), 0u);
    }
    {
        // Bound 2^32 - 1 (threshold 1): the draw is the low word minus one when nonzero.
        SeededRNG rng(3), mirror(3);
        for (int i = 0; i < 100; ++i) {
            const auto low = static_cast<std::uint32_t>(mirror.next());
            ASSERT_NE(low, 0u);
            ASSERT_EQ(rng.next(0xFFFFFFFFu), low - 1);
        }
    }
    {
        // Bound 2^31: no redraw, the top bits of the low word.
        SeededRNG rng(11), mirror(11);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(rng.next(0x80000000u), static_cast<std::uint32_t>(mirror.next()) >> 1);
    }
    {
        // The noise bound 2^24 + 1; a transcription of the same draw gives these.
        SeededRNG rng(42);
        for (std::uint32_t want : {798407u, 7147834u, 3794073u, 242528u}) EXPECT_EQ(rng.next(16777217u), want);
    }
    {
        SeededRNG rng(9);
        for (int i = 0; i < 10000; ++i) ASSERT_LT(rng.next(16777217u), 16777217u);
    }
}

// Each value from two draws: u1 = r1·2^-24 + 2^-149, u2 = r2·2^-24, z = √(−2 ln u1)·cos(6.283185·u2),
// scaled by √temperature, every step in single precision. The reference takes each step's
// single-precision arguments, computes the function in double precision and rounds it, so
// only the library's float functions can differ from it.
TEST(PocketTtsFlowNoise, BoxMullerWithinOneUlpOfADoubleReference) {
    auto rounded = [](double value) { return static_cast<float>(value); };
    for (const float temperature : {0.7f, 1.0f, 0.25f}) {
        SCOPED_TRACE(temperature);
        SeededRNG rng(1234), mirror(1234);
        const std::vector<float> noise = PocketTtsSynthesizer::drawFlowNoise(rng, temperature);
        ASSERT_EQ(noise.size(), 32u);
        for (float value : noise) {
            const float u1 = static_cast<float>(mirror.next(16777217u)) * 0x1p-24f + 0x1p-149f;
            const float u2 = static_cast<float>(mirror.next(16777217u)) * 0x1p-24f;
            const float angle = std::bit_cast<float>(0x40C90FDAu) * u2;
            const float radius = rounded(std::sqrt(static_cast<double>(-2.0f * rounded(std::log(static_cast<double>(u1))))));
            const float z = radius * rounded(std::cos(static_cast<double>(angle)));
            const float want = rounded(std::sqrt(static_cast<double>(temperature))) * z;
            EXPECT_LE(std::abs(std::bit_cast<std::int32_t>(value) - std::bit_cast<std::int32_t>(want)), 1) << value << " vs " << want;
        }
        // 64 draws, no more: the next value agrees again.
        EXPECT_EQ(rng.next(), mirror.next());
    }
}

TEST(PocketTtsFlowNoise, ZeroTemperatureGivesZerosAndEqualSeedsEqualNoise) {
    SeededRNG a(77), b(77);
    for (float value : PocketTtsSynthesizer::drawFlowNoise(a, 0.0f)) EXPECT_EQ(std::abs(value), 0.0f);
    SeededRNG c(5), d(5);
    EXPECT_EQ(PocketTtsSynthesizer::drawFlowNoise(c, 0.7f), PocketTtsSynthesizer::drawFlowNoise(d, 0.7f));
}

} // namespace
} // namespace kelvane
