/*
 * Pins down the settings a timeline is built from: how model values become activity, how seconds
 * become frame counts and back, and which settings are refused with which error. Durations are
 * stored as whole frames and the seconds are a view of them, so constructors, setters and getters
 * are held to the same cases. One helper turns a thrown error into a value, which lets a table of
 * bad inputs check its kind and field.
 */
#include "speech/Diarizer/DiarizerActivityType.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/DiarizerTimelineError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace kelvane;

namespace {

using Kind = DiarizerTimelineError::Kind;

// Runs `action` and returns the timeline error it throws (fails the test when none).
DiarizerTimelineError thrownBy(const std::function<void()>& action) {
    // Just this error type is caught; an exception of another type leaves the helper and fails the
    // calling test.
    try {
        action();
    } catch (const DiarizerTimelineError& error) {
        return error;
    }
    // ADD_FAILURE records the failure without returning, so a placeholder error follows to give
    // the caller a value to go on with.
    ADD_FAILURE() << "no DiarizerTimelineError thrown";
    return DiarizerTimelineError::invalidConfiguration("none", 0, "thrown");
}

} // namespace

TEST(DiarizerActivityType, SigmoidsPassProbabilitiesAndLogitsClampBeforeTheLogarithm) {
    const auto sigmoids = evaluationFunction(DiarizerActivityType::sigmoids);
    const auto logits = evaluationFunction(DiarizerActivityType::logits);
    const float highest = 0.999999f;
    const float lowest = 0.000001f;
    // Both bounds repeat the calculation in float so that they can be compared exactly. 1.0f -
    // highest comes to about 1.013e-6 in float, which puts the ceiling near 13.80 instead of the
    // 13.816 of exact arithmetic.
    const float ceiling = std::log(highest / (1.0f - highest));
    const float floor = std::log(lowest / (1.0f - lowest));

    EXPECT_EQ(sigmoids(0.3f), 0.3f);
    // Exact zero is right here: 0.5 / (1 - 0.5) is 1, and the logarithm of 1 is 0.
    EXPECT_EQ(logits(0.5f), 0.0f);
    EXPECT_EQ(logits(1.0f), ceiling);
    EXPECT_NEAR(ceiling, 13.8, 0.1);
    EXPECT_EQ(logits(2.0f), ceiling); // above the clamp
    EXPECT_EQ(logits(highest), ceiling);
    EXPECT_EQ(logits(0.0f), floor);
    EXPECT_EQ(logits(-1.0f), floor);
    EXPECT_EQ(logits(lowest), floor); // "at or below" the lower bound
    // A NaN has to stay a NaN. Clamped to either bound it would pass for a real activity value.
    EXPECT_TRUE(std::isnan(logits(std::nanf(""))));
    // The numeric values are fixed too, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(DiarizerActivityType::sigmoids), 0);
    EXPECT_EQ(static_cast<int>(DiarizerActivityType::logits), 1);
}

TEST(DiarizerTimelineConfig, AbsentSpeakerCountAndFrameDurationBecomeOneSlotOfEightyMilliseconds) {
    const DiarizerTimelineConfig config(std::nullopt, std::nullopt, 0.6f, 0.4f, 1, 2, 3, 4);
    EXPECT_EQ(config, DiarizerTimelineConfig(1, 0.08f, 0.6f, 0.4f, 1, 2, 3, 4, DiarizerActivityType::sigmoids, std::nullopt, true));
    // The stored default: every finalized frame is kept.
    EXPECT_FALSE(config.maxStoredFrames.has_value());

    // The inSeconds tag selects the constructor whose last four numbers are durations; without it
    // they would be frame counts.
    const DiarizerTimelineConfig seconds(inSeconds, std::nullopt, std::nullopt, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(seconds.numSpeakers, 1);
    EXPECT_EQ(seconds.frameDurationSeconds, 0.08f);
    EXPECT_FALSE(seconds.maxStoredFrames.has_value());
}

TEST(DiarizerTimelineConfig, SecondsRoundToFramesHalvesAwayFromZeroAndReadBackAsWholeFrames) {
    struct Case {
        float frameDuration;
        float seconds;
        int64_t frames;
    };
    // The halves tell the rounding rule apart: rounding to even would turn 2.5 into 2 and 0.5 into
    // 0, where 3 and 1 are expected.
    const Case cases[] = {
        {0.08f, 0.2f, 3},                    // 2.5 frames → 3, read back as 0.24 s
        {0.08f, 0.04f, 1},                   // 0.5 → 1
        {0.08f, 0.03f, 0},                   // 0.375 → 0
        {0.08f, 0.0f, 0},  {0.1f, 0.25f, 3}, // 2.5 → 3
        {0.1f, 0.34f, 3},  {0.02f, 1.0f, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s at " + std::to_string(c.frameDuration));
        const DiarizerTimelineConfig config(inSeconds, 2, c.frameDuration, 0.5f, 0.5f, c.seconds, c.seconds, c.seconds, c.seconds,
                                            DiarizerActivityType::logits, 7, false);
        EXPECT_EQ(config.onsetPadFrames, c.frames);
        EXPECT_EQ(config.offsetPadFrames, c.frames);
        EXPECT_EQ(config.minFramesOn, c.frames);
        EXPECT_EQ(config.minFramesOff, c.frames);
        EXPECT_EQ(config.activityType, DiarizerActivityType::logits);
        EXPECT_EQ(config.maxStoredFrames, 7);
        EXPECT_FALSE(config.storeSegments);
        // Reading back multiplies the stored count by the frame duration, so the original seconds
        // are lost: 0.2 s at 0.08 s becomes 3 frames and reads as 0.24 s. Repeating the same float
        // product here allows an exact comparison.
        const float readBack = c.frameDuration * static_cast<float>(c.frames);
        EXPECT_EQ(config.onsetPadSeconds(), readBack);
        EXPECT_EQ(config.offsetPadSeconds(), readBack);
        EXPECT_EQ(config.minDurationOn(), readBack);
        EXPECT_EQ(config.minDurationOff(), readBack);

        // The setters of the seconds views store the same frame counts.
        DiarizerTimelineConfig set = DiarizerTimelineConfig::defaultConfig(1, c.frameDuration);
        // The default configuration starts with all four counts at 0, so a nonzero expectation can
        // be met only by the setter itself.
        set.setOnsetPadSeconds(c.seconds);
        set.setOffsetPadSeconds(c.seconds);
        set.setMinDurationOn(c.seconds);
        set.setMinDurationOff(c.seconds);
        EXPECT_EQ(set.onsetPadFrames, c.frames);
        EXPECT_EQ(set.offsetPadFrames, c.frames);
        EXPECT_EQ(set.minFramesOn, c.frames);
        EXPECT_EQ(set.minFramesOff, c.frames);
    }
    DiarizerTimelineConfig config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
    config.setOnsetPadSeconds(0.2f);
    EXPECT_EQ(config.onsetPadFrames, 3);
    // The literal 0.24f need not have the same bits as 0.08f * 3.0f, hence the comparison with a
    // tolerance.
    EXPECT_FLOAT_EQ(config.onsetPadSeconds(), 0.24f);
}

TEST(DiarizerTimelineConfig, DefaultsAndTheSortformerDefault) {
    const auto config = DiarizerTimelineConfig::defaultConfig(3, 0.1f);
    EXPECT_EQ(config, DiarizerTimelineConfig(3, 0.1f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids, std::nullopt, true));

    const auto& sortformer = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(sortformer, DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    // Comparing addresses requires the same object on each call, not merely an equal one.
    EXPECT_EQ(&sortformer, &DiarizerTimelineConfig::sortformerDefault());
}

TEST(DiarizerTimelineConfig, RefusesValuesATimelineCannotWorkWith) {
    const float inf = std::numeric_limits<float>::infinity();
    // `field` is the name the error has to carry. A value that converts to frames but is negative
    // is reported under its frame field; one that cannot be converted is reported under its
    // seconds field.
    struct Case {
        const char* name;
        std::function<void()> make;
        Kind kind;
        const char* field;
    };
    // Negative seconds get through the conversion first: -0.2 / 0.08 rounds to -3 frames, which
    // the sign check then refuses as minFramesOn. For 1e18 s the quotient is about 1.25e19, past
    // the 64-bit limit of about 9.22e18. A zero frame duration gives infinity for 0.2 / 0 and NaN
    // for 0 / 0, and the onset pad is named although the other durations would fail too.
    const Case cases[] = {
        {"no slots", [] { DiarizerTimelineConfig(0); }, Kind::invalidConfiguration, "numSpeakers"},
        {"negative slots", [] { DiarizerTimelineConfig::defaultConfig(-2, 0.08f); }, Kind::invalidConfiguration, "numSpeakers"},
        {"negative storage", [] { DiarizerTimelineConfig(2, 0.08f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids, -1); },
         Kind::invalidConfiguration, "maxStoredFrames"},
        {"negative onset pad", [] { DiarizerTimelineConfig(2, 0.08f, 0.5f, 0.5f, -1, 0, 0, 0); }, Kind::invalidConfiguration,
         "onsetPadFrames"},
        {"negative offset pad", [] { DiarizerTimelineConfig(2, 0.08f, 0.5f, 0.5f, 0, -1, 0, 0); }, Kind::invalidConfiguration,
         "offsetPadFrames"},
        {"negative minimum on", [] { DiarizerTimelineConfig(2, 0.08f, 0.5f, 0.5f, 0, 0, -1, 0); }, Kind::invalidConfiguration,
         "minFramesOn"},
        {"negative minimum off", [] { DiarizerTimelineConfig(2, 0.08f, 0.5f, 0.5f, 0, 0, 0, -5); }, Kind::invalidConfiguration,
         "minFramesOff"},
        {"negative seconds", [] { DiarizerTimelineConfig(inSeconds, 2, 0.08f, 0.5f, 0.5f, 0.0f, 0.0f, -0.2f, 0.0f); },
         Kind::invalidConfiguration, "minFramesOn"},
        {"infinite seconds", [inf] { DiarizerTimelineConfig(inSeconds, 2, 0.08f, 0.5f, 0.5f, inf, 0.0f, 0.0f, 0.0f); },
         Kind::unrepresentableSeconds, "onsetPadSeconds"},
        {"NaN seconds", [] { DiarizerTimelineConfig(inSeconds, 2, 0.08f, 0.5f, 0.5f, 0.0f, std::nanf(""), 0.0f, 0.0f); },
         Kind::unrepresentableSeconds, "offsetPadSeconds"},
        {"beyond 64 bits", [] { DiarizerTimelineConfig(inSeconds, 2, 0.08f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 1e18f); },
         Kind::unrepresentableSeconds, "minDurationOff"},
        {"zero frame duration", [] { DiarizerTimelineConfig(inSeconds, 2, 0.0f, 0.5f, 0.5f, 0.2f, 0.0f, 0.0f, 0.0f); },
         Kind::unrepresentableSeconds, "onsetPadSeconds"},
        {"zero over zero", [] { DiarizerTimelineConfig(inSeconds, 2, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f); },
         Kind::unrepresentableSeconds, "onsetPadSeconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrownBy(c.make);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.field(), c.field);
    }

    // The largest counts that still fit are accepted: −2^63 is refused only by the sign check.
    EXPECT_EQ(diarizerFrameCount("x", 4e18f, 1.0f), static_cast<int64_t>(4e18f));
    // 9.3e18 is above 2^63 - 1, about 9.223e18, so no int64_t can hold it.
    EXPECT_EQ(thrownBy([] { diarizerFrameCount("x", 9.3e18f, 1.0f); }).kind(), Kind::unrepresentableSeconds);
    // As a float this literal rounds to exactly -2^63, the smallest int64_t. The conversion
    // accepts negative counts; refusing them is left to the configuration.
    EXPECT_EQ(diarizerFrameCount("x", -9.2233720e18f, 1.0f), std::numeric_limits<int64_t>::min());
}

TEST(DiarizerTimelineConfig, AFailedSecondsSetterLeavesTheFrameCountAsItWas) {
    auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    // 0.16 / 0.08 stores 2 frames, the value that has to survive both failures below.
    config.setOffsetPadSeconds(0.16f);
    // The two calls fail at different stages: -0.16 converts to -2 and is refused for its sign,
    // while infinity has no frame count at all. Neither may store anything before it throws.
    EXPECT_EQ(thrownBy([&] { config.setOffsetPadSeconds(-0.16f); }).kind(), Kind::invalidConfiguration);
    EXPECT_EQ(thrownBy([&] { config.setOffsetPadSeconds(std::numeric_limits<float>::infinity()); }).kind(),
              Kind::unrepresentableSeconds);
    EXPECT_EQ(config.offsetPadFrames, 2);
}

TEST(DiarizerTimelineError, DescriptionsNameTheCountsAndTheField) {
    // The texts are compared character by character, so rewording a message means changing it here
    // as well. 7 leaves a remainder of 3 over 4 speakers, and 6 leaves 2.
    EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).what(),
                 "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    EXPECT_STREQ(DiarizerTimelineError::misalignedTentativePredictions(6, 4).what(),
                 "The number of tentative predictions (6) isn't a multiple of the speaker count (4).");
    EXPECT_STREQ(thrownBy([] { DiarizerTimelineConfig(0); }).what(),
                 "The timeline configuration's numSpeakers (0) must be at least 1.");
    EXPECT_STREQ(thrownBy([] {
                     DiarizerTimelineConfig(inSeconds, 1, 0.08f, 0.5f, 0.5f, std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 0.0f);
                 }).what(),
                 "onsetPadSeconds (inf s) has no whole frame count at 0.08 s per frame.");
    const auto error = DiarizerTimelineError::misalignedFinalizedPredictions(7, 4);
    // The numbers can be read from the error itself, so a handler does not have to parse the text.
    EXPECT_EQ(error.count(), 7);
    EXPECT_EQ(error.speakerCount(), 4);
}
