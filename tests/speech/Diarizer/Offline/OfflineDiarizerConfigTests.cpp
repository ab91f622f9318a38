/*
 * Fixes the contract of the diarizer configuration: its defaults, the rules validate() enforces
 * with their exact messages, the sample counts derived from it, and the ways to build or change
 * it. Settings live in nested groups, while accessors such as Fa() and the flat() factory reach
 * the same fields. Validation is a separate step, so a configuration can hold broken values until
 * validate() is called. The error type is tested here too, because the expected messages combine
 * its prefix with the rule's text.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace kelvane;
using Case = OfflineDiarizationError::Case;

namespace {

// Turns the outcome of validate() into a value, so one loop can handle passing and failing rows.
// Only OfflineDiarizationError is caught; another exception type would escape and fail the test.
std::optional<OfflineDiarizationError> validationError(const OfflineDiarizerConfig& config) {
    try {
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

TEST(OfflineDiarizerConfig, DefaultPassesWithTenSecondWindowsAndTwoSecondSteps) {
    const auto config = OfflineDiarizerConfig::defaultConfig();
    EXPECT_FALSE(validationError(config));
    // Ten seconds at 16000 samples per second give 160000 samples. A step of 32000 is a fifth of
    // that, so neighbouring windows overlap by eight seconds.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_FALSE(config.exportSettings.embeddingsPath);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
}

TEST(OfflineDiarizerConfig, ValidationReportsTheFirstBrokenRuleWithItsMessage) {
    // NaN compares false with everything, so a check written as "value <= 0" would let it through.
    // The NaN rows need checks that ask whether the value is inside its range.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One change to the defaults and its expected outcome. With an empty description the row must
    // pass, and its errorCase is ignored.
    struct Row {
        const char* what;
        std::function<void(OfflineDiarizerConfig&)> change;
        Case errorCase;
        const char* description; // empty: passes
    };
    // Passing rows sit on the inclusive limits, such as threshold 2, ratio 1 and batch 32, with
    // failing rows just beyond them. Messages are compared in full, so number formatting counts:
    // zero prints as 0.0, and the float 1.01f prints as 1.01 without the extra digits it would
    // show as a double.
    const std::vector<Row> rows = {
        {"threshold 2 passes", [](auto& c) { c.clustering.threshold = 2.0; }, Case::invalidConfiguration, ""},
        {"threshold 0", [](auto& c) { c.clustering.threshold = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold negative", [](auto& c) { c.clustering.threshold = -0.5; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got -0.5"},
        {"threshold above 2", [](auto& c) { c.clustering.threshold = 2.25; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 2.25"},
        {"threshold NaN", [nan](auto& c) { c.clustering.threshold = nan; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        {"Fa zero", [](auto& c) { c.Fa() = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"Fb NaN", [nan](auto& c) { c.Fb() = nan; }, Case::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=nan)"},
        {"window 0", [](auto& c) { c.windowDuration() = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"sample rate 0", [](auto& c) { c.sampleRate() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step ratio 1 passes", [](auto& c) { c.segmentationStepRatio() = 1.0; }, Case::invalidConfiguration, ""},
        {"step ratio above 1", [](auto& c) { c.segmentationStepRatio() = 1.5; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"batch 32 passes", [](auto& c) { c.embeddingBatchSize() = 32; }, Case::invalidBatchSize, ""},
        {"batch 0", [](auto& c) { c.embeddingBatchSize() = 0; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](auto& c) { c.embeddingBatchSize() = 33; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations 0", [](auto& c) { c.maxVBxIterations() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance 0", [](auto& c) { c.convergenceTolerance() = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment negative", [](auto& c) { c.minSegmentDuration() = -1.0; }, Case::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"min gap NaN", [nan](auto& c) { c.minGapDuration() = nan; }, Case::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"zero-vote minimum negative", [](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.25; }, Case::invalidConfiguration,
         "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.25"},
        {"min duration on", [](auto& c) { c.segmentationMinDurationOn() = -1.0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"min duration off", [](auto& c) { c.segmentationMinDurationOff() = -1.0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset 1 passes", [](auto& c) { c.speechOnsetThreshold() = 1.0f; }, Case::invalidConfiguration, ""},
        {"onset 1.01", [](auto& c) { c.speechOnsetThreshold() = 1.01f; }, Case::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.01"},
        {"offset equal to onset passes", [](auto& c) { c.speechOffsetThreshold() = 0.5f; }, Case::invalidConfiguration, ""},
        {"offset above onset", [](auto& c) { c.speechOffsetThreshold() = 0.51f; }, Case::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.51"},
        {"first broken rule wins",
         [](auto& c) {
             // Both values are broken, and the message names the threshold, so the threshold must
             // be checked before the sample rate.
             c.clustering.threshold = 0.0;
             c.sampleRate() = 0;
         },
         Case::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"unchecked fields take any value",
         [](auto& c) {
             // A negative speaker minimum is no validation error.
             c.clustering.minSpeakers = -4;
             c.exposeChunkEmbeddings = true;
         },
         Case::invalidConfiguration, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts again from the defaults, so one row's change can't affect the next.
        auto config = OfflineDiarizerConfig::defaultConfig();
        row.change(config);
        const auto error = validationError(config);
        // Passing rows must skip the checks below, which dereference the error.
        if (std::string(row.description).empty()) {
            EXPECT_FALSE(error) << (error ? error->what() : "");
            continue;
        }
        // A failure here ends the whole test, so the rows after it don't run. The trace set above
        // tells which row it was.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), row.errorCase);
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(error->what(), row.description);
    }
}

TEST(OfflineDiarizerConfig, DerivedSampleCounts) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    // The step would be 160000 × 1e-9 = 0.00016 samples. Without a floor of one, a loop that
    // advances by the step would never move.
    config.segmentationStepRatio() = 1e-9;
    EXPECT_EQ(config.samplesPerStep(), 1); // a step that truncates to 0 samples is one sample
    config.windowDuration() = 2.5;
    config.sampleRate() = 8000;
    config.segmentationStepRatio() = 0.3;
    // 2.5 s × 8000 = 20000 samples per window, and 0.3 of that is a step of 6000.
    EXPECT_EQ(config.samplesPerWindow(), 20000);
    EXPECT_EQ(config.samplesPerStep(), 6000);
    config.windowDuration() = std::numeric_limits<double>::infinity(); // passes validation, must not be undefined
    EXPECT_NO_THROW(config.validate());
    // C++ leaves the conversion of an out-of-range double to an integer undefined, so the count
    // has to be capped before the cast.
    EXPECT_EQ(config.samplesPerWindow(), std::numeric_limits<int64_t>::max());
}

TEST(OfflineDiarizerConfig, SpeakerBuildersReplaceEachOther) {
    // Each builder returns a changed configuration and leaves the one it is called on as it was.
    // An exact count and a range exclude each other, so setting one clears the other; a limit
    // passed as nullopt is cleared too.
    const auto bounded = OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 5);
    const auto exact = bounded.withSpeakersExactly(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);
    const auto again = exact.withSpeakers(2, std::nullopt);
    EXPECT_FALSE(again.clustering.numSpeakers);
    EXPECT_EQ(again.clustering.minSpeakers, 2);
    EXPECT_FALSE(again.clustering.maxSpeakers);
    EXPECT_EQ(OfflineDiarizerConfig::defaultConfig().withSpeakers(6, 2).clustering.minSpeakers, 6); // no check
}

TEST(OfflineDiarizerConfig, FlatFormAndAccessorsReachTheNestedFields) {
    // The arguments are positional and many share a type, so the compiler won't notice two swapped
    // ones. Neighbouring numbers differ here to make such a swap show up in the checks below. The
    // order doesn't follow the nested groups: the speech thresholds come after the post-processing
    // values.
    auto config = OfflineDiarizerConfig::flat(0.5, 0.1, 0.9, 8.0, 8000, 0.25, 16, false, EmbeddingSkipStrategy::maskSimilarity(0.9f),
                                              0.7, 0.2, false, 0.6f, 0.4f, 0.3, 0.35, 12, 0.001, "/tmp/export.json");
    EXPECT_EQ(config.clustering.threshold, 0.5);
    EXPECT_EQ(config.clustering.warmStartFa, 0.1);
    EXPECT_EQ(config.clustering.warmStartFb, 0.9);
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 8.0);
    EXPECT_EQ(config.segmentation.sampleRate, 8000);
    EXPECT_EQ(config.segmentation.stepRatio, 0.25);
    EXPECT_EQ(config.embedding.batchSize, 16);
    EXPECT_FALSE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.skipStrategy, EmbeddingSkipStrategy::maskSimilarity(0.9f));
    EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 0.7);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.2);
    EXPECT_FALSE(config.postProcessing.exclusiveSegments);
    EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
    EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
    EXPECT_EQ(config.segmentation.minDurationOn, 0.3);
    EXPECT_EQ(config.segmentation.minDurationOff, 0.35);
    EXPECT_EQ(config.vbx.maxIterations, 12);
    EXPECT_EQ(config.vbx.convergenceTolerance, 0.001);
    EXPECT_EQ(config.exportSettings.embeddingsPath, "/tmp/export.json");
    // These two settings have no parameter in flat() and keep their defaults.
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);

    auto other = OfflineDiarizerConfig::defaultConfig();
    // The accessor returns a reference into the nested group, so assigning through it changes
    // warmStartFa and leaves warmStartFb at 0.8.
    other.Fa() = 0.2;
    EXPECT_EQ(other.clustering.warmStartFa, 0.2);
    EXPECT_EQ(other.clustering.warmStartFb, 0.8);
}

TEST(OfflineDiarizationError, DescriptionsCarryTheCasePrefix) {
    // A description is the case's prefix, a colon and the payload. noSpeechDetected has no
    // payload, so its text stands without a colon.
    EXPECT_STREQ(OfflineDiarizationError::processingFailed("PLDA psi tensor is empty").what(),
                 "Processing failed: PLDA psi tensor is empty");
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("offline-diarizer").what(), "Model not loaded: offline-diarizer");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("x").what(), "Failed to export data: x");
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
    EXPECT_TRUE(OfflineDiarizationError::noSpeechDetected().payload().empty());
}
