/*
 * Pins down the value types around voice detection: segmentation settings, model and stream
 * states, segments, events and errors. No detector is built here; each test constructs records
 * directly and compares fields, text or thrown exceptions with literals. Settings go through one
 * set of limits whether they arrive by constructor or by setter, and a default configuration
 * serves as the baseline for both. The last test checks that state arrays own their values through
 * copying, shrinking and reassignment.
 */
#include "speech/VAD/VadConfig.h"
#include "speech/VAD/VadError.h"
#include "speech/VAD/VadResult.h"
#include "speech/VAD/VadSegmentationConfig.h"
#include "speech/VAD/VadStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

using namespace kelvane;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
// Thresholds are float and durations double, hence a NaN of each type. NaN makes every ordered
// comparison false, so a limit written as "x < 0" would let it through; it therefore gets its own
// cases.
const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST(VadSegmentationConfig, DefaultsAreTheDocumentedOnes) {
    const auto config = VadSegmentationConfig::defaultConfig();
    EXPECT_EQ(config.minSpeechDuration(), 0.15);
    EXPECT_EQ(config.minSilenceDuration(), 0.75);
    EXPECT_EQ(config.maxSpeechDuration(), 14.0);
    EXPECT_EQ(config.speechPadding(), 0.1);
    // The f suffix matters: 0.3 as a double is a different number from 0.3f, and this exact
    // comparison would fail without it.
    EXPECT_EQ(config.silenceThresholdForSplit(), 0.3f);
    EXPECT_FALSE(config.negativeThreshold());
    EXPECT_EQ(config.negativeThresholdOffset(), 0.15f);
    EXPECT_EQ(config.minSilenceAtMaxSpeech(), 0.098);
    EXPECT_TRUE(config.useMaxPossibleSilenceAtMaxSpeech());
    EXPECT_EQ(config.description(),
              "VadSegmentationConfig(minSpeechDuration: 0.15, minSilenceDuration: 0.75, maxSpeechDuration: 14.0, speechPadding: 0.1, "
              "silenceThresholdForSplit: 0.3, negativeThreshold: nil, negativeThresholdOffset: 0.15, minSilenceAtMaxSpeech: 0.098, "
              "useMaxPossibleSilenceAtMaxSpeech: true)");

    const auto vad = VadConfig::defaultConfig();
    EXPECT_EQ(vad.defaultThreshold, 0.85f);
    EXPECT_FALSE(vad.debugMode);
    EXPECT_EQ(vad.computeUnits, tolvek::ml::MLComputeUnits::cpuAndNeuralEngine);
}

TEST(VadSegmentationConfig, EffectiveNegativeThreshold) {
    // Without an explicit threshold the result is base minus offset, held at 0.01 or more. With
    // one, base and offset play no part: 0.4 comes back for a base of 0.85 and for 0.1, and 0.0 is
    // not raised to the floor.
    struct Case {
        std::optional<float> negativeThreshold;
        float offset;
        float base;
        float expected;
    };
    const Case cases[] = {
        {std::nullopt, 0.15f, 0.85f, 0.70000005f}, // 0.85f − 0.15f in 32-bit float
        {std::nullopt, 0.15f, 0.1f, 0.01f},        // raised to the floor
        {std::nullopt, 0.15f, 0.16f, 0.01f},       // 0.00999999 is at or below the floor
        {std::nullopt, 0.0f, 0.5f, 0.5f},
        {0.4f, 0.15f, 0.85f, 0.4f},
        {0.4f, 0.15f, 0.1f, 0.4f},
        {0.0f, 0.15f, 0.85f, 0.0f}, // an explicit threshold is taken as it is
    };
    for (const Case& c : cases) {
        VadSegmentationConfig config(0.15, 0.75, 14.0, 0.1, 0.3f, c.negativeThreshold, c.offset);
        // Exact equality is deliberate, because streaming and segmentation compare probabilities
        // against this very float.
        EXPECT_EQ(config.effectiveNegativeThreshold(c.base), c.expected) << "base " << c.base;
    }
    // A probability of exactly 0.7 lies below the default end-of-speech threshold.
    EXPECT_LT(0.7f, VadSegmentationConfig::defaultConfig().effectiveNegativeThreshold(0.85f));
    // The default end threshold is the next float above 0.7f, so the margin is a single rounding
    // step. Computing the subtraction differently could land on 0.7f and turn a probability of 0.7
    // from silence into the band between the thresholds.
    EXPECT_EQ(VadSegmentationConfig::defaultConfig().effectiveNegativeThreshold(0.85f), std::nextafter(0.7f, 1.0f));
}

TEST(VadSegmentationConfig, ConstructionAndChangesRefuseWhatBreaksTheLimits) {
    using Make = std::function<VadSegmentationConfig()>;
    // The constructor call is wrapped in a function so that a refusal is thrown inside the
    // expectation below, not while the table is being built.
    struct Case {
        const char* what;
        Make make;
        bool accepted;
    };
    // Cases sit on and just beyond each limit. Maximum speech must be above zero and may be
    // infinite; both thresholds may take 0 and 1 themselves; the other durations and the offset
    // may be zero but not negative. NaN is refused.
    const Case cases[] = {
        {"infinite maximum speech", [] { return VadSegmentationConfig(0.15, 0.75, kInf); }, true},
        {"zero maximum speech", [] { return VadSegmentationConfig(0.15, 0.75, 0.0); }, false},
        {"negative maximum speech", [] { return VadSegmentationConfig(0.15, 0.75, -1.0); }, false},
        {"NaN maximum speech", [] { return VadSegmentationConfig(0.15, 0.75, kNaN); }, false},
        {"split threshold 1", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 1.0f); }, true},
        {"split threshold 0", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.0f); }, true},
        {"split threshold above 1", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 1.01f); }, false},
        {"split threshold below 0", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, -0.01f); }, false},
        {"NaN split threshold", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, kNaNf); }, false},
        {"negative threshold 0", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, 0.0f); }, true},
        {"negative threshold 1", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, 1.0f); }, true},
        {"negative threshold above 1", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, 1.5f); }, false},
        {"NaN negative threshold", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, kNaNf); }, false},
        {"zero durations", [] { return VadSegmentationConfig(0.0, 0.0, 14.0, 0.0, 0.3f, std::nullopt, 0.0f, 0.0); }, true},
        {"negative minimum speech", [] { return VadSegmentationConfig(-0.1); }, false},
        {"NaN minimum silence", [] { return VadSegmentationConfig(0.15, kNaN); }, false},
        {"negative padding", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, -0.1); }, false},
        {"negative offset", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, -0.01f); }, false},
        {"negative split silence", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, -1.0); },
         false},
        {"NaN split silence", [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, kNaN); }, false},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            // An accepted configuration must also pass validate(), so the constructor and the
            // separate check cannot drift apart on these values.
            EXPECT_NO_THROW(c.make().validate()) << c.what;
        } else {
            EXPECT_THROW(c.make(), std::invalid_argument) << c.what;
        }
    }

    // Changing a field checks the same limits and leaves the configuration as it was.
    auto config = VadSegmentationConfig::defaultConfig();
    // One refused change for each of eight setters, all acting on the same object.
    const std::function<void()> changes[] = {
        [&] { config.setMaxSpeechDuration(0.0); },         [&] { config.setMinSpeechDuration(-1.0); },
        [&] { config.setMinSilenceDuration(kNaN); },       [&] { config.setSpeechPadding(-0.5); },
        [&] { config.setSilenceThresholdForSplit(2.0f); }, [&] { config.setNegativeThreshold(-0.1f); },
        [&] { config.setNegativeThresholdOffset(kNaNf); }, [&] { config.setMinSilenceAtMaxSpeech(-0.098); },
    };
    for (const auto& change : changes) EXPECT_THROW(change(), std::invalid_argument);
    // A single comparison after all eight refusals is enough: a setter that stored its value
    // before checking it would leave a difference here.
    EXPECT_EQ(config, VadSegmentationConfig::defaultConfig());
    // Valid changes still work after the refusals, and infinity is accepted by the setter as it is
    // by the constructor.
    config.setMaxSpeechDuration(kInf);
    config.setNegativeThreshold(0.3f);
    EXPECT_EQ(config.maxSpeechDuration(), kInf);
    EXPECT_EQ(config.negativeThreshold(), 0.3f);
    EXPECT_NO_THROW(config.validate());
}

TEST(VadRecords, InitialStatesSegmentsAndErrors) {
    const VadState state = VadState::initial();
    // The vector literal fixes both length and content: 128 zeros for each recurrent state, 64 for
    // the context.
    EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));
    EXPECT_EQ(VadState::contextLength, 64u);

    const VadStreamState stream = VadStreamState::initial();
    EXPECT_EQ(stream.modelState, VadState::initial());
    EXPECT_FALSE(stream.triggered);
    EXPECT_FALSE(stream.tempEndSample);
    EXPECT_EQ(stream.processedSamples, 0);

    // The difference of the truncated positions, not the truncated duration (1600).
    const VadSegment segment{0.00006, 0.10009};
    // At 16000 Hz the start is 0.96, cut to 0, and the end is 1601.44, cut to 1601, so the count
    // is 1601. Cutting the duration instead, 0.10003 × 16000 = 1600.48, would lose a sample.
    EXPECT_EQ(segment.startSample(16000), 0);
    EXPECT_EQ(segment.endSample(16000), 1601);
    EXPECT_EQ(segment.sampleCount(16000), 1601);
    EXPECT_DOUBLE_EQ(segment.duration(), 0.10003);
    // Positions beyond the integer range saturate instead of overflowing.
    EXPECT_EQ((VadSegment{0.0, 1e300}.endSample(16000)), std::numeric_limits<std::int64_t>::max());
    // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast;
    // the position becomes 0.
    EXPECT_EQ((VadSegment{kNaN, 1.0}.startSample(16000)), 0);

    // The extra parentheses keep the preprocessor from splitting the braced initializer at its
    // commas.
    EXPECT_TRUE((VadStreamEvent{VadStreamEvent::Kind::speechStart, 0, {}}.isStart()));
    EXPECT_TRUE((VadStreamEvent{VadStreamEvent::Kind::speechEnd, 0, {}}.isEnd()));

    // what() carries the fixed prefix plus the detail, while message() returns the detail alone.
    EXPECT_STREQ(VadError::modelProcessingFailed("No VAD output").what(), "Model processing failed: No VAD output");
    EXPECT_EQ(VadError::modelProcessingFailed("No VAD output").message(), "No VAD output");
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
}

TEST(VadRecords, StatesOfAnyLengthKeepTheirValuesWhenCopied) {
    // Longer than the detector reads: held on the heap, and copies are independent.
    std::vector<float> long_(200);
    // Each element holds its own index, so a lost or shifted value shows up.
    for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<float>(i);
    // Three different lengths, 200, 2 and 0, none of them the detector's own 128 or 64.
    VadState state{long_, {1.0f, 2.0f}, {}};
    VadState copy = state;
    copy.hiddenState[0] = -1.0f;
    EXPECT_EQ(state.hiddenState, long_);
    EXPECT_EQ(copy.hiddenState.size(), 200u);
    EXPECT_EQ(copy.hiddenState[199], 199.0f);
    EXPECT_EQ(copy.cellState, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_TRUE(copy.context.empty());

    // Shrinking a spilled array back inside, from its own values.
    copy.hiddenState.assign(copy.hiddenState.span().subspan(190));
    // The source span points into the array being assigned, at elements 190 to 199. The assignment
    // must not release or overwrite that storage before the ten values have been read.
    EXPECT_EQ(copy.hiddenState, (std::vector<float>{190, 191, 192, 193, 194, 195, 196, 197, 198, 199}));
    // Assigning back grows the ten-element array to 200 again, the opposite direction to the
    // shrink above.
    copy = state;
    EXPECT_EQ(copy, state);
}
