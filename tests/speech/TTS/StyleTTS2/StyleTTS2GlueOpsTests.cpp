/*
 * Checks the arithmetic that joins the StyleTTS2 models, along with the array helpers and error
 * texts. In the glue steps, duration logits become frame counts, the counts become a token by
 * frame matrix, and that matrix stretches token features over time. Inputs are small enough to
 * work out by hand, so many results are compared exactly. Refusals are judged by their message,
 * which failureText() takes from the failed call. paddedLogits() builds arrays with gaps between
 * their rows, to show that strides are respected.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.h"
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"
#include "tests/support/FailureText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace kelvane {
namespace {

using kelvane::testing::failureText;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
namespace Glue = StyleTTS2GlueOps;

// Seed 0 and the last seed expect the same four numbers, so a zero seed stands for that fixed seed
// and not for a state of zero. The quoted values have five decimals, hence the tolerance.
TEST(StyleTTS2NoiseSource, ReproducesTheQuotedValuesAndTreatsSeedZeroAsTheFixedSeed) {
    struct Case {
        std::uint64_t seed;
        std::vector<float> first;
    };
    for (const Case& c : {Case{1, {-0.02825f, -0.22792f, 0.10309f, -0.50620f}}, Case{0, {-0.53838f, 0.87157f, -0.17876f, -2.53005f}},
                          Case{0xDEADBEEFCAFEBABEull, {-0.53838f, 0.87157f, -0.17876f, -2.53005f}}}) {
        StyleTTS2NoiseSource noise(c.seed);
        for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_NEAR(noise.nextGaussian(), c.first[i], 6e-5) << c.seed << " #" << i;
    }

    StyleTTS2NoiseSource single(7), batch(7);
    const std::uint64_t start = batch.state;
    std::vector<float> one;
    for (int i = 0; i < 3; ++i) one.push_back(single.nextGaussian());
    EXPECT_EQ(batch.nextGaussianArray(3), one) << "an array is successive draws, bit for bit";
    // Three draws advance the state by six increments, two for each value, so no second value of a
    // pair is kept back for the next draw. Product and sum wrap modulo 2^64 as unsigned
    // arithmetic.
    EXPECT_EQ(batch.state, start + 6 * 0x9E3779B97F4A7C15ull);
    EXPECT_TRUE(batch.nextGaussianArray(0).empty());
    EXPECT_EQ(failureText([&] { batch.nextGaussianArray(-1); }),
              "StyleTTS2 noise tensor shape mismatch: expected a count of at least 0, got -1");
}

TEST(StyleTTS2DiffusionSchedule, KarrasSigmasMatchTheQuotedScheduleAndRefuseFewerThanTwoSteps) {
    // A schedule of n steps has n + 1 values: it falls from the largest sigma to the smallest,
    // then closes with 0. The quoted values fit a rho of 9: the ninth roots of 3 and 0.0001 are
    // 1.1298 and 0.3594, a quarter of the way between them is 0.9372, and its ninth power is
    // 0.558.
    const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(StyleTTS2Constants::diffusionSteps, StyleTTS2Constants::sigmaMin,
                                                                 StyleTTS2Constants::sigmaMax, StyleTTS2Constants::rhoSchedule);
    const std::vector<double> quoted{3, 0.55791, 0.070362, 0.0047578, 0.0001, 0};
    ASSERT_EQ(sigmas.size(), quoted.size());
    // The tolerance is relative because the values run from 3 down to 0.0001; the added 1e-12
    // covers the closing zero, where the relative part vanishes.
    for (std::size_t i = 0; i < quoted.size(); ++i) EXPECT_NEAR(sigmas[i], quoted[i], quoted[i] * 1e-4 + 1e-12) << i;

    const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.0001, 3, 9);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_NEAR(two[0], 3, 1e-12);
    EXPECT_NEAR(two[1], 0.0001, 1e-15);
    EXPECT_EQ(two[2], 0.0);
    // The Karras ramp divides by steps - 1, so a single step would divide by zero.
    for (const int steps : {1, 0, -3})
        EXPECT_EQ(failureText([&] { StyleTTS2DiffusionSchedule::karrasSigmas(steps, 0.0001, 3, 9); }),
                  "StyleTTS2 diffusion_schedule tensor shape mismatch: expected at least 2 steps, got " + std::to_string(steps));
}

// Logits [1, T, K] stored with rows padded to 16 elements; the padding holds large values
// that a linear read would pick up.
MLMultiArray paddedLogits(const std::vector<std::vector<float>>& rows) {
    const auto tokens = static_cast<std::int64_t>(rows.size());
    // The width comes from the first row. A shorter later row would be read past its end, and one
    // wider than 16 would spill into the next row's storage.
    const auto classes = static_cast<std::int64_t>(rows.empty() ? 0 : rows[0].size());
    // On the heap because the array refers to this memory after the function returns. The spare
    // element keeps the vector non-empty when there are no rows.
    auto* storage = new std::vector<float>(static_cast<std::size_t>(tokens * 16 + 1), 1000.0f);
    for (std::int64_t i = 0; i < tokens; ++i)
        for (std::int64_t j = 0; j < classes; ++j) (*storage)[static_cast<std::size_t>(i * 16 + j)] = rows[i][j];
    // Strides count elements: entry [0, i, j] lies at i * 16 + j. The array takes over the vector
    // through the deleter, which frees the vector itself and not its data pointer.
    return MLMultiArray(storage->data(), {1, tokens, classes}, MLMultiArrayDataType::float32, {tokens * 16, 16, 1},
                        [storage](void*) { delete storage; });
}

// A duration is the sum of the sigmoids of a token's classes, rounded, with a minimum of one
// frame. In the two-token case a read without strides would take four padding values of 1000 for
// the second token and give 4 frames instead of 3.
TEST(StyleTTS2GlueOps, RoundDurationsSumsSigmoidsThroughTheStridesAndGivesEveryTokenAFrame) {
    struct Case {
        std::vector<std::vector<float>> logits;
        std::vector<std::int64_t> durations;
        const char* what;
    };
    const float nan = std::nanf("");
    for (const Case& c : {
             // sigmoid(0) is 0.5, so two zeros sum to 1.0 and three to 1.5. In the fourth case the
             // second token gives 1 + 1 + 0.5 + almost 0, which must reach 2.5 to round to 3. It
             // does when the sigmoids are single precision, where sigmoid(20) is exactly 1; wholly
             // in double the sum falls just short and rounds to 2.
             Case{{{0, 0}}, {1}, "sum 1.0 gives 1"},
             Case{{{0, 0, 0}}, {2}, "sum 1.5 rounds away from zero"},
             Case{{{-50, -50, -50}}, {1}, "very negative logits still give one frame"},
             Case{{{20, 20, 20, 20}, {20, 20, 0, -20}}, {4, 3}, "sums 4 and 2.5"},
             Case{{{nan, 0}}, {1}, "a NaN sum gives the minimum"},
         }) {
        EXPECT_EQ(Glue::roundDurations(paddedLogits(c.logits)), c.durations) << c.what;
    }

    // Three sigmoids near 1 give 3 frames per token, which fails if the 16-bit buffer is taken for
    // 32-bit floats.
    MLMultiArray f16({1, 2, 3}, MLMultiArrayDataType::float16);
    for (int i = 0; i < 6; ++i) f16.set(i, 20.0);
    EXPECT_EQ(Glue::roundDurations(f16), (std::vector<std::int64_t>{3, 3})) << "16-bit logits are read as numbers";

    for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{1, 12}, {1, 2, 3, 4}, {0, 2, 3}})
        EXPECT_EQ(failureText([&] { Glue::roundDurations(MLMultiArray(shape, MLMultiArrayDataType::float32)); }),
                  "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got " + tolvek::ml::shapeText(shape));
}

TEST(StyleTTS2GlueOps, AlignmentExpansionShiftAndTranspose) {
    // The matrix is stored token by token, one row of totalFrames entries each. Token 0 owns frame
    // 0 and token 1 owns frames 1 and 2, so the rows are 1 0 0 and 0 1 1, with a single 1 in each
    // column.
    const auto alignment = Glue::buildAlignmentMatrix({1, 2});
    EXPECT_EQ(alignment.totalFrames, 3);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 0, 0, 0, 1, 1}));
    const auto empty = Glue::buildAlignmentMatrix({});
    EXPECT_EQ(empty.totalFrames, 0);
    EXPECT_TRUE(empty.matrix.empty());

    // features [2 channels, 2 tokens] expanded over durations 1 and 2.
    EXPECT_EQ(Glue::matmulAligned({1, 2, 3, 4}, 2, 2, alignment.matrix, 3), (std::vector<float>{1, 2, 2, 3, 4, 4}));
    // Each channel row moves one frame later and repeats its first value: 1 2 3 becomes 1 1 2, and
    // the last value drops out. Without frames there is no first value to repeat, which is the
    // empty case below.
    EXPECT_EQ(Glue::hifiganShift({1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 1, 2, 4, 4, 5}));
    EXPECT_TRUE(Glue::hifiganShift({}, 3, 0).empty());
    EXPECT_EQ(Glue::transposeLast2D({1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

// A style vector holds two halves of 128 values, and each factor is the predicted vector's share
// in its half. Reference values start at 1000, so a number tells both its source and its position,
// and a swap shows up.
TEST(StyleTTS2GlueOps, BlendStyleWeighsEachHalfByItsOwnFactor) {
    std::vector<float> predicted(256), reference(256);
    for (int i = 0; i < 256; ++i) {
        predicted[i] = static_cast<float>(i);
        reference[i] = static_cast<float>(1000 + i);
    }
    const auto referenceOnly = Glue::blendStyle(predicted, reference, 0.0f, 0.0f);
    EXPECT_EQ(referenceOnly.ref128, std::vector<float>(reference.begin(), reference.begin() + 128));
    EXPECT_EQ(referenceOnly.s128, std::vector<float>(reference.begin() + 128, reference.end()));
    const auto predictedOnly = Glue::blendStyle(predicted, reference, 1.0f, 1.0f);
    EXPECT_EQ(predictedOnly.ref128, std::vector<float>(predicted.begin(), predicted.begin() + 128));
    EXPECT_EQ(predictedOnly.s128, std::vector<float>(predicted.begin() + 128, predicted.end()));
    const auto mixed = Glue::blendStyle(predicted, reference, 0.25f, 0.5f);
    // The first half expects 2.5 + 757.5 = 760. Entry 10 of s128 is entry 138 of the inputs, so
    // the next line expects 69 + 569 = 638.
    EXPECT_FLOAT_EQ(mixed.ref128[10], 0.25f * 10 + 0.75f * 1010);
    EXPECT_FLOAT_EQ(mixed.s128[10], 0.5f * 138 + 0.5f * 1138);
}

TEST(StyleTTS2GlueOps, CallerErrorsAreRefusedBeforeAnythingIsRead) {
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const std::vector<float> six(6, 1.0f), style(256, 0.0f);
    const std::string capBytes = std::to_string(StyleTTS2Constants::maxFrameArrayBytes);
    // Size is judged in bytes: eight durations of 2^21 make 16777216 frames, and 8 rows of that
    // many 4-byte values need 512 MiB. Signs need a check beside the product, since -1 * 0 is 0
    // and would match an empty vector; the count is then reported as -1.
    for (const Case& c : {
             Case{[] {
                      Glue::buildAlignmentMatrix({2, -1});
                  },
                  "StyleTTS2 alignment tensor shape mismatch: expected durations of at least 0, got -1 at token 1"},
             Case{[] {
                      // The sum would overflow a signed 64-bit integer, so the total stops at
                      // INT64_MAX and the cap refuses it.
                      Glue::buildAlignmentMatrix({INT64_MAX, 1});
                  },
                  "StyleTTS2 alignment tensor shape mismatch: expected at most " + capBytes + " bytes per array, got [2, " +
                      std::to_string(INT64_MAX) + "]"},
             Case{[] { Glue::buildAlignmentMatrix(std::vector<std::int64_t>(8, 1 << 21)); },
                  "StyleTTS2 alignment tensor shape mismatch: expected at most " + capBytes + " bytes per array, got [8, 16777216]"},
             Case{[&] { Glue::matmulAligned(six, 2, 2, six, 3); },
                  "StyleTTS2 matmul_aligned.features tensor shape mismatch: expected [2, 2] (4 values), got 6 values"},
             Case{[&] {
                      Glue::matmulAligned({1, 2, 3, 4}, 2, 2, six, 2);
                  },
                  "StyleTTS2 matmul_aligned.alignment tensor shape mismatch: expected [2, 2] (4 values), got 6 values"},
             Case{[&] { Glue::matmulAligned({}, -1, 0, {}, 0); },
                  "StyleTTS2 matmul_aligned.features tensor shape mismatch: expected [-1, 0] (-1 values), got 0 values"},
             Case{[&] { Glue::transposeLast2D(six, 4, 2); },
                  "StyleTTS2 transpose tensor shape mismatch: expected [4, 2] (8 values), got 6 values"},
             Case{[&] { Glue::hifiganShift(six, 2, -3); },
                  "StyleTTS2 hifigan_shift tensor shape mismatch: expected [2, -3] (-1 values), got 6 values"},
             Case{[&] { Glue::blendStyle(std::vector<float>(255), style, 0.3f, 0.7f); },
                  "StyleTTS2 style tensor shape mismatch: expected 256 values per style vector, got 255 predicted, 256 reference"},
             Case{[&] { Glue::blendStyle(style, {}, 0.3f, 0.7f); },
                  "StyleTTS2 style tensor shape mismatch: expected 256 values per style vector, got 256 predicted, 0 reference"},
             Case{[&] {
                      StyleTTS2MultiArray::makeFloat32(six, {2, 2});
                  },
                  "StyleTTS2 multi_array tensor shape mismatch: expected [2, 2], got 6 values"},
             Case{[&] {
                      // An empty shape is a scalar and holds exactly one value, so two are
                      // refused.
                      StyleTTS2MultiArray::makeInt32({1, 2}, {});
                  },
                  "StyleTTS2 multi_array tensor shape mismatch: expected [], got 2 values"},
         }) {
        EXPECT_EQ(failureText(c.call), c.message);
    }
}

TEST(StyleTTS2MultiArray, BuildsTypedArraysAndReadsEveryElementTypeThroughStrides) {
    const auto floats = StyleTTS2MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(floats.dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(StyleTTS2MultiArray::shape(floats), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(floats), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    const auto ints = StyleTTS2MultiArray::makeInt32({7}, {});
    EXPECT_EQ(ints.dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(ints), (std::vector<float>{7}));

    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
        const auto padded = paddedLogits({{1, 2}, {3, 4}});
        MLMultiArray typed({1, 2, 2}, type);
        // Both sides use the logical index: padded[2] has to give 3, the start of the second row,
        // and not the 1000 stored right after the first.
        for (int i = 0; i < 4; ++i) typed.set(i, padded[i]);
        EXPECT_EQ(StyleTTS2MultiArray::extractFloats(typed), (std::vector<float>{1, 2, 3, 4})) << tolvek::ml::dataTypeName(type);
    }
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(paddedLogits({{1, 2}, {3, 4}})), (std::vector<float>{1, 2, 3, 4}));
}

TEST(StyleTTS2Error, DescriptionsCarryTheirPayloads) {
    struct Case {
        StyleTTS2Error error;
        std::string text;
    };
    for (const Case& c : {
             Case{StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
             Case{StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "x"),
                  "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (x)"},
             Case{StyleTTS2Error::downloadFailed("offline"), "StyleTTS2 download failed: offline"},
             Case{StyleTTS2Error::unsupportedReferenceAudio("bad"), "StyleTTS2 reference audio could not be loaded: bad"},
             Case{StyleTTS2Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
             Case{StyleTTS2Error::noBucketAvailable(300), "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
             Case{StyleTTS2Error::phonemizationFailed("why"), "StyleTTS2 phonemization failed: why"},
             Case{StyleTTS2Error::inferenceFailed("bert", "expected 2 outputs, got 3"),
                  "StyleTTS2 bert inference failed: expected 2 outputs, got 3"},
             Case{StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[1, 12]"),
                  "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 12]"},
             Case{StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
         }) {
        EXPECT_EQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.errorDescription(), c.text);
    }
    // One less than the largest bucket of 256, because the pad id takes one place in the encoded
    // chunk.
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars(), 255);
    EXPECT_EQ(StyleTTS2Constants::bucketTokenSizes(), (std::vector<int>{64, 128, 256}));
}

} // namespace
} // namespace kelvane
