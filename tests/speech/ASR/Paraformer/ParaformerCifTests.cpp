/*
 * Pins down how frames become tokens: the choice of encoder bucket, then the pooling of rows by
 * their alphas, against values worked out by hand. Alphas add up row by row; when the sum reaches
 * 1.0 the weighted rows so far become one embedding, and the rest of the weight opens the next.
 * After the last row a tail of 0.45 is added once, which may fire one more token at the index just
 * past the rows. Malformed input must throw.
 */
#include "speech/ASR/Paraformer/ParaformerCif.h"
#include "speech/ASR/Paraformer/ParaformerConfig.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kelvane;

namespace {

using Rows = std::vector<std::vector<float>>;

// A failed ASSERT leaves only this helper, so the caller goes on to its next case; the size checks
// come first because the loops index both sides.
void expectRowsNear(const Rows& actual, const Rows& expected, const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size()) << label << " token " << i;
        for (std::size_t j = 0; j < expected[i].size(); ++j)
            EXPECT_NEAR(actual[i][j], expected[i][j], 1e-5f) << label << " token " << i << " value " << j;
    }
}

} // namespace

TEST(ParaformerConfigTest, EncoderBucketIsTheFirstThatHoldsTheFrames) {
    // Both sides of a bucket's edge are covered: 128 stays in 128, 129 moves to 256. Above the
    // last bucket the result is capped, so 5000 gives 1800 although it does not hold the frames.
    const std::pair<int, int> cases[] = {{0, 128},   {100, 128},  {128, 128},   {129, 256},   {200, 256},
                                         {512, 512}, {513, 1024}, {1500, 1800}, {1800, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : cases) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
    EXPECT_EQ(ParaformerConfig::encoderBuckets(), (std::array<int, 5>{128, 256, 512, 1024, 1800}));
}

TEST(ParaformerCifTest, FirePositionsWeightsAndResidues) {
    const std::vector<float> r0{1, 2}, r1{10, 20}, r2{100, 200};
    // Weighted sum of two rows of exactly two values: mix(0.6, {1, 2}, 0.4, {10, 20}) is {4.6,
    // 9.2}.
    const auto mix = [](float a, const std::vector<float>& x, float b, const std::vector<float>& y) {
        return std::vector<float>{a * x[0] + b * y[0], a * x[1] + b * y[1]};
    };
    struct Case {
        const char* label;
        Rows rows;
        std::vector<float> alphas;
        Rows embeds;
        std::vector<int> fireFrames;
    };
    // In "surplus carried" frame 1 ends with 0.5 of r1, and 0.5 + 0.45 = 0.95 stays silent, hence
    // two fires and not three.
    const Case cases[] = {
        {"no rows", {}, {}, {}, {}},
        // 0.2 is left after the fire; with the tail's 0.45 it stays below the threshold.
        {"residue below the threshold", {r0, r1}, {0.6f, 0.6f}, {mix(0.6f, r0, 0.4f, r1)}, {1}},
        // Exactly 1.0 fires and leaves nothing; 0.6 + 0.45 fires once more at the tail.
        {"exact sum then tail", {r0, r1, r2}, {0.5f, 0.5f, 0.6f}, {mix(0.5f, r0, 0.5f, r1), mix(0.6f, r2, 0.0f, r2)}, {1, 3}},
        // A frame fires once whatever its weight; the surplus makes the next frame fire with a
        // negative share.
        {"surplus carried", {r0, r1}, {2.5f, 0.0f}, {mix(1.0f, r0, 0.0f, r1), mix(1.5f, r0, -0.5f, r1)}, {0, 1}},
        {"all zero", {r0, r1, r2}, {0.0f, 0.0f, 0.0f}, {}, {}},
        {"extra alphas ignored", {r0}, {0.3f, 5.0f}, {}, {}},
        {"rows without values", {{}, {}}, {0.7f, 0.7f}, {{}}, {1}},
    };
    for (const Case& c : cases) {
        const ParaformerCif::Result result = ParaformerCif::integrateAndFireWithFireFrames(c.rows, c.alphas);
        expectRowsNear(result.embeds, c.embeds, c.label);
        EXPECT_EQ(result.fireFrames, c.fireFrames) << c.label;
    }
}

TEST(ParaformerCifTest, TailFiresFromALeftoverOfAtLeast055) {
    const std::vector<float> row(512, 1.0f);
    const auto fired = [&](float alpha) { return ParaformerCif::integrateAndFireWithFireFrames({row}, {alpha}).fireFrames; };
    // One row, so a tail fire is reported as frame 1. 0.56 + 0.45 = 1.01 fires and 0.54 + 0.45 =
    // 0.99 does not; neither value sits on the limit, where float rounding would decide.
    EXPECT_EQ(fired(0.56f), std::vector<int>{1});
    EXPECT_EQ(fired(0.54f), std::vector<int>{});
    // A full-width embedding: the accumulator of 512 values.
    EXPECT_EQ(ParaformerCif::integrateAndFireWithFireFrames({row}, {0.56f}).embeds.front().size(), 512u);
}

TEST(ParaformerCifTest, MalformedInputsAreRefused) {
    // Fewer alphas than rows throws, while surplus alphas are accepted (see "extra alphas
    // ignored").
    EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames({{1, 2}, {3, 4}}, {0.5f}), std::invalid_argument);
    EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames({{1, 2}, {3}}, {0.5f, 0.5f}), std::invalid_argument);
}
