// Seeded top-k sampling and the reading of model outputs as floats: no model needed.
#include "platform/ml/Float16.h"
#include "speech/TTS/NeuTts/NeuTtsSynthesizer.h"
#include "tests/support/FailureText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace kelvane::testing::neutts {
namespace {

namespace ml = tolvek::ml;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

// The generator's state grows by this constant on each next(), modulo 2^64, so a state equal to
// seed + kGamma shows that exactly one value was drawn.
constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

// Seed 0 is checked against fixed numbers; the second seed checks only the state step and that an
// equal seed repeats its first value.
TEST(SplitMix64, PublishedSequence) {
    SplitMix64 rng{0};
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(rng.state, kGamma);
    SplitMix64 seeded{1234567};
    const std::uint64_t first = seeded.next();
    EXPECT_EQ(seeded.state, 1234567 + kGamma);
    SplitMix64 again{1234567};
    EXPECT_EQ(again.next(), first);
}

// With topK 1 the generator cannot affect the outcome, so each case can name one id: {1, 5, 5, 2}
// ties at ids 1 and 2 and yields 1, or 2 once id 1 is excluded.
TEST(NeuTtsSampler, TopKOneTakesTheLowestIdAmongTheHighestScoresAndStillDraws) {
    struct Case {
        std::vector<float> logits;
        std::optional<std::int64_t> excluding;
        std::int64_t want;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases{
        {{1, 5, 5, 2}, std::nullopt, 1},   {{1, 5, 5, 2}, 1, 2}, {{7, 7, 7}, std::nullopt, 0},
        {{-inf, -3, -3}, std::nullopt, 1}, {{9, 1, 2}, 0, 2},    {{0, 0}, 5, 0}, // an id outside the scores excludes nothing
    };
    for (const auto& c : cases) {
        SplitMix64 rng{42};
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(c.logits, 1, 1.0f, c.excluding, rng), c.want);
        // Even a forced choice must use up one value, so that the place in the random sequence
        // depends on the token count alone.
        EXPECT_EQ(rng.state, 42 + kGamma) << "one generator value per token";
    }
}

// Ids 1 and 2 differ by only 0.001, but divided by 0.000001 that becomes about 1000, and
// exp(-1000) vanishes beside 1. Plain division by -1 would instead favour id 0, the lowest of the
// three kept, so zero and negative temperatures need the greedy result by another route.
TEST(NeuTtsSampler, TemperatureAtOrBelowZeroIsPracticallyGreedy) {
    const std::vector<float> logits{0.0f, 1.0f, 0.999f, -2.0f};
    for (float temperature : {0.0f, -1.0f, 0.000001f}) {
        for (std::uint64_t seed = 0; seed < 200; ++seed) {
            SplitMix64 rng{seed};
            ASSERT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 3, temperature, std::nullopt, rng), 1) << temperature;
        }
    }
}

// With id 9 out, the top three are 8, 7 and 6. Their softmax weights at temperature 1 are about
// 0.67, 0.24 and 0.09, so 2000 draws give roughly 1330, 490 and 180, far enough apart for the
// order checks.
TEST(NeuTtsSampler, DrawsOnlyAmongTheTopKAndNeverTheExcludedId) {
    // Ids 0...9 score 0...9; the end id 9 scores highest but is excluded.
    std::vector<float> logits(10);
    for (int i = 0; i < 10; ++i) logits[static_cast<std::size_t>(i)] = static_cast<float>(i);
    std::map<std::int64_t, int> seen;
    NeuTtsSynthesizer::SamplerSlots slots;
    SplitMix64 rng{7};
    // One slots object serves all 2000 draws, so leftovers from one call could surface as wrong
    // ids in a later one.
    for (int draw = 0; draw < 2000; ++draw) ++seen[NeuTtsSynthesizer::sampleTopK(logits, 3, 1.0f, 9, rng, slots)];
    // The size is checked before the lookups below, because operator[] on a map inserts an absent
    // id with count 0.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_GT(seen[8], seen[7]);
    EXPECT_GT(seen[7], seen[6]);
    EXPECT_GT(seen[6], 0);
    // Same seed, same draws.
    SplitMix64 a{99}, b{99};
    for (int draw = 0; draw < 50; ++draw)
        ASSERT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 5, 0.7f, std::nullopt, a),
                  NeuTtsSynthesizer::sampleTopK(logits, 5, 0.7f, std::nullopt, b));
}

// The upper bound is the number of scores left after the exclusion: four scores allow topK 4, but
// excluding id 2 lowers the limit to 3.
TEST(NeuTtsSampler, RefusesTopKOutsideTheScoresAndTemperaturesThatAreNotFinite) {
    const std::vector<float> logits{1, 2, 3, 4};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int k;
        float temperature;
        std::optional<std::int64_t> excluding;
        std::string want;
    };
    const std::vector<Case> cases{
        {0, 1.0f, std::nullopt, "Invalid argument: topK 0 (must lie between 1 and 4, the scores that can be drawn)"},
        {-3, 1.0f, std::nullopt, "Invalid argument: topK -3 (must lie between 1 and 4, the scores that can be drawn)"},
        {5, 1.0f, std::nullopt, "Invalid argument: topK 5 (must lie between 1 and 4, the scores that can be drawn)"},
        {4, 1.0f, 2, "Invalid argument: topK 4 (must lie between 1 and 3, the scores that can be drawn)"},
        {2, nan, std::nullopt, "Invalid argument: temperature nan"},
        {2, std::numeric_limits<float>::infinity(), std::nullopt, "Invalid argument: temperature inf"},
    };
    for (const auto& c : cases) {
        SplitMix64 rng{1};
        EXPECT_EQ(failureText([&] { NeuTtsSynthesizer::sampleTopK(logits, c.k, c.temperature, c.excluding, rng); }), c.want);
        // A refused call must leave the generator untouched, so the arguments have to be checked
        // before the draw.
        EXPECT_EQ(rng.state, 1u);
    }
    // Scores of which none can be drawn.
    SplitMix64 rng{1};
    // NaN and negative infinity both count as undrawable, so even topK 1 finds no candidate, and
    // the error names the model output instead of the argument.
    const std::vector<float> none{nan, -std::numeric_limits<float>::infinity()};
    EXPECT_EQ(failureText([&] { NeuTtsSynthesizer::sampleTopK(none, 1, 1.0f, std::nullopt, rng); }),
              "Model output 'logits (no score can be drawn)' missing or has unexpected type");
}

TEST(NeuTtsFloatBuffer, ReadsHalfAndSingleFloatsThroughTheirStrides) {
    MLMultiArray single({2, 3}, MLMultiArrayDataType::float32);
    MLMultiArray half({2, 3}, MLMultiArrayDataType::float16);
    for (int i = 0; i < 6; ++i) {
        single.set(i, 0.5 * i - 1);
        half.set(i, 0.25 * i);
    }
    EXPECT_EQ(NeuTtsSynthesizer::floatBuffer(single), (std::vector<float>{-1, -0.5f, 0, 0.5f, 1, 1.5f}));
    EXPECT_EQ(NeuTtsSynthesizer::floatBuffer(half), (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1, 1.25f}));

    // Rows padded to 4 values: the padding is never read.
    auto padded = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, -9, 4, 5, 6, -9});
    // Strides count elements: row 1 starts at element 4, which skips the -9 at index 3. The
    // deleter frees nothing itself; its captured shared_ptr keeps the storage alive for as long as
    // the deleter exists.
    MLMultiArray strided(padded->data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1}, [padded](void*) {});
    // The buffer starts longer than the result, so the check also shows that it is cut to six
    // values.
    std::vector<float> out(100, 7.0f);
    NeuTtsSynthesizer::floatBuffer(strided, out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    auto halves = std::make_shared<std::vector<std::uint16_t>>();
    for (float v : {1.0f, 2.0f, -9.0f, 3.0f, 4.0f, -9.0f}) halves->push_back(ml::floatToHalf(v));
    MLMultiArray stridedHalf(halves->data(), {2, 2}, MLMultiArrayDataType::float16, {3, 1}, [halves](void*) {});
    EXPECT_EQ(NeuTtsSynthesizer::floatBuffer(stridedHalf), (std::vector<float>{1, 2, 3, 4}));

    // The messages print the enum's raw number, which is why the last two checks pin the numeric
    // values of the accepted types as well.
    const std::vector<std::pair<MLMultiArrayDataType, std::string>> refused{
        {MLMultiArrayDataType::float64, "Model output 'unexpected dataType 65600' missing or has unexpected type"},
        {MLMultiArrayDataType::int32, "Model output 'unexpected dataType 131104' missing or has unexpected type"},
    };
    for (const auto& [type, want] : refused)
        EXPECT_EQ(failureText([&] { NeuTtsSynthesizer::floatBuffer(MLMultiArray({2}, type)); }), want);
    EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::float16), 65552);
    EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::float32), 65568);
}

} // namespace
} // namespace kelvane::testing::neutts
