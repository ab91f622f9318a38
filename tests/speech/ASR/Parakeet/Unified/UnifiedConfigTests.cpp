/*
 * Pins the sizes the presets derive, the names of the encoder precisions and their files, and the
 * way a growing stream is cut into windows. The windowing tests repeat the preset sizes as
 * literals, so a changed preset fails in both places. The windower carries state between calls:
 * samples already planned count as consumed, and once the final flush has been given no further
 * window comes. The tests therefore call it in stream order, with a total that counts from the
 * start of the stream.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/ASR/Parakeet/Unified/UnifiedStreamingWindower.h"
#include "speech/Shared/Download/ModelFamilyOptions.h"
#include "speech/Shared/Download/ModelNames.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {
namespace {

TEST(UnifiedConfig, PresetsGiveTheirLatencyWindowAndFirstWindow) {
    struct Row {
        UnifiedConfig config;
        int chunk, right, latencyMs, windowSamples, firstWindow;
        std::string suffix;
    };
    // The columns follow from the frame counts and the 1280-sample frame. For 70_7_1 the window is
    // (70 + 7 + 1) * 1280 = 99840 samples, the first window (7 + 1) * 1280 = 10240, and the
    // latency 8 frames of 80 ms = 640 ms.
    const std::vector<Row> rows{
        {UnifiedConfig::streaming2080ms(), 13, 13, 2080, 122880, 33280, "70_13_13"},
        {UnifiedConfig::streaming1120ms(), 7, 7, 1120, 107520, 17920, "70_7_7"},
        {UnifiedConfig::streaming320ms(), 2, 2, 320, 94720, 5120, "70_2_2"},
        {UnifiedConfig::streaming640ms(), 7, 1, 640, 99840, 10240, "70_7_1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.suffix);
        const auto& c = row.config;
        EXPECT_EQ(c.leftFrames, 70);
        EXPECT_EQ(c.chunkFrames, row.chunk);
        EXPECT_EQ(c.rightFrames, row.right);
        EXPECT_EQ(c.latencyMs(), row.latencyMs);
        EXPECT_EQ(c.windowSamples(), row.windowSamples);
        EXPECT_EQ(c.chunkSamples() + c.rightSamples(), row.firstWindow);
        EXPECT_EQ(c.contextSuffix(), row.suffix);
        // Comparing the whole object also pins the settings that have no column in the table, such
        // as blankIdx.
        EXPECT_EQ((UnifiedConfig{70, row.chunk, row.right, 16000, 1280, 128, 2, 640, 1024, 10}), c);
    }
    EXPECT_EQ(UnifiedConfig::offline15s(), (UnifiedConfig{70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10}));
}

TEST(UnifiedConfig, LatencyUsesIntegerDivision) {
    // One frame of 1000 samples at 3000 Hz lasts 333.3 ms and the fraction is dropped. Dividing
    // 1000 by 3000 first would give 0, so the multiplication has to come before the division.
    const UnifiedConfig odd{0, 1, 0, 3000, 1000, 1, 1, 1, 0, 1};
    EXPECT_EQ(odd.latencyMs(), 333);
}

TEST(UnifiedEncoderPrecision, RawValuesRoundTripAndOtherTextsGiveNothing) {
    // An ASSERT, because the next two lines index the list.
    ASSERT_EQ(allUnifiedEncoderPrecisions.size(), 2u);
    EXPECT_EQ(allUnifiedEncoderPrecisions[0], UnifiedEncoderPrecision::int8);
    EXPECT_EQ(allUnifiedEncoderPrecisions[1], UnifiedEncoderPrecision::fp16);
    for (auto precision : allUnifiedEncoderPrecisions) EXPECT_EQ(unifiedEncoderPrecision(rawValue(precision)), precision);
    EXPECT_EQ(rawValue(UnifiedEncoderPrecision::int8), "int8");
    EXPECT_EQ(rawValue(UnifiedEncoderPrecision::fp16), "fp16");
    // Matching is exact: case counts and blanks are not trimmed.
    for (const char* text : {"int4", "INT8", "Fp16", "", " int8"}) EXPECT_FALSE(unifiedEncoderPrecision(text)) << text;
}

TEST(UnifiedEncoderPrecision, StreamingEncoderFilesFollowThePresetSuffix) {
    const auto c = UnifiedConfig::streaming640ms();
    // Only int8 adds its name to the file; fp16 is the plain name without a precision part.
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, c.contextSuffix()),
              "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc");
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, c.contextSuffix()),
              "parakeet_unified_encoder_streaming_70_7_1.mlmodelc");
}

// Plans until nothing comes, as one processBufferedAudio() would.
std::vector<WindowPlan> drain(UnifiedStreamingWindower& windower, std::int64_t total, bool isFinal) {
    // The loop ends only when the windower returns nothing, so each plan has to advance its state
    // or this never returns.
    std::vector<WindowPlan> plans;
    while (auto plan = windower.nextWindow(total, isFinal)) plans.push_back(*plan);
    return plans;
}

TEST(UnifiedStreamingWindower, WaitsForTheFirstChunkAndItsLookAheadThenFlushesTheRest) {
    UnifiedStreamingWindower w(UnifiedConfig::streaming2080ms());
    // 40000 samples cover the first 26 frames (33280) but not another chunk, so one plan comes
    // out, with 13 look-ahead frames still held back.
    EXPECT_EQ(drain(w, 40000, false), (std::vector<WindowPlan>{{0, 33280, 0, 13}}));
    EXPECT_EQ(w.consumedSamples, 33280);
    // The next window needs 13 more frames: 33280 + 16640 = 49920, one sample more than offered.
    EXPECT_FALSE(w.nextWindow(49919, false));
    // The final window takes the 6720 leftover samples, though they fill no chunk, and holds back
    // no look-ahead. It starts at 0 because 40000 samples still fit into one window.
    EXPECT_EQ(drain(w, 40000, true), (std::vector<WindowPlan>{{0, 40000, 0, 0}}));
    EXPECT_TRUE(w.finalFlushEmitted);
    // The flush is final: more audio changes nothing, whichever flag is passed.
    EXPECT_FALSE(w.nextWindow(1000000, true));
    EXPECT_FALSE(w.nextWindow(1000000, false));
}

TEST(UnifiedStreamingWindower, EdgeCases) {
    {
        SCOPED_TRACE("exactly the first window, already final: the look-ahead is released at once");
        UnifiedStreamingWindower w(UnifiedConfig::streaming2080ms());
        EXPECT_EQ(drain(w, 33280, true), (std::vector<WindowPlan>{{0, 33280, 0, 0}}));
    }
    {
        SCOPED_TRACE("a stream ending on a window boundary gets a window without new audio");
        UnifiedStreamingWindower w(UnifiedConfig::streaming2080ms());
        EXPECT_EQ(drain(w, 33280, false), (std::vector<WindowPlan>{{0, 33280, 0, 13}}));
        // The first plan held back 13 look-ahead frames, so the same samples are planned again to
        // release them.
        EXPECT_EQ(drain(w, 33280, true), (std::vector<WindowPlan>{{0, 33280, 0, 0}}));
    }
    {
        SCOPED_TRACE("no audio at all plans nothing and does not flush");
        UnifiedStreamingWindower w(UnifiedConfig::streaming2080ms());
        EXPECT_TRUE(drain(w, 0, true).empty());
        // An empty final call leaves the flush unused.
        EXPECT_FALSE(w.finalFlushEmitted);
    }
    {
        SCOPED_TRACE("640 ms: first window 10240, then 8960 each, starts on frame boundaries past a full window");
        UnifiedStreamingWindower w(UnifiedConfig::streaming640ms());
        const auto plans = drain(w, 10240 + 8960 * 20, false);
        ASSERT_EQ(plans.size(), 21u);
        EXPECT_EQ(plans[0], (WindowPlan{0, 10240, 0, 1}));
        for (std::size_t k = 1; k < plans.size(); ++k) {
            EXPECT_EQ(plans[k].endSample - plans[k - 1].endSample, 8960);
            // The start leaves 0 at k = 11: the end is 10240 + 11 * 8960 = 108800, and 108800 -
            // 99840 = 8960, which is frame 7.
            const std::int64_t start = std::max<std::int64_t>(0, plans[k].endSample - 99840);
            EXPECT_EQ(plans[k].startSample, (start + 1279) / 1280 * 1280);
            EXPECT_EQ(plans[k].startFrame * 1280, plans[k].startSample);
            EXPECT_LE(plans[k].endSample - plans[k].startSample, 99840);
        }
    }
    {
        SCOPED_TRACE("a window past windowSamples starts at its end minus the window, rounded up to a frame");
        UnifiedStreamingWindower w(UnifiedConfig::streaming2080ms());
        // Sets the position directly instead of planning up to it, to get an end that is not on a
        // frame boundary.
        w.consumedSamples = 130000;
        const auto plan = w.nextWindow(131000, true);
        ASSERT_TRUE(plan);
        // Rounding down to 7680 would make the window 123320 samples, more than the 122880 the
        // encoder window holds.
        EXPECT_EQ(*plan, (WindowPlan{8960, 131000, 7, 0})); // 131000 - 122880 = 8120 -> 8960
    }
}

TEST(UnifiedConfig, ValidateNamesTheFirstSettingNoModelRunCanUse) {
    struct Row {
        const char* name;
        void (*change)(UnifiedConfig&);
        const char* message; // empty: accepted
    };
    // Each row breaks one setting of a valid configuration. In the last one the window of 96 *
    // 2^20 = 100663296 samples still fits an int, but multiplying by 1000 for milliseconds does
    // not.
    const Row rows[] = {
        {"defaults", [](UnifiedConfig&) {}, ""},
        {"no left context", [](UnifiedConfig& c) { c.leftFrames = 0; }, ""},
        {"negative left context", [](UnifiedConfig& c) { c.leftFrames = -1; }, "UnifiedConfig.leftFrames must be at least 0, got -1"},
        {"empty chunk", [](UnifiedConfig& c) { c.chunkFrames = 0; }, "UnifiedConfig.chunkFrames must be at least 1, got 0"},
        {"negative look-ahead", [](UnifiedConfig& c) { c.rightFrames = -2; }, "UnifiedConfig.rightFrames must be at least 0, got -2"},
        {"no sample rate", [](UnifiedConfig& c) { c.sampleRate = 0; }, "UnifiedConfig.sampleRate must be at least 1, got 0"},
        {"empty frame", [](UnifiedConfig& c) { c.frameSamples = 0; }, "UnifiedConfig.frameSamples must be at least 1, got 0"},
        {"no mel bins", [](UnifiedConfig& c) { c.melFeatures = 0; }, "UnifiedConfig.melFeatures must be at least 1, got 0"},
        {"no decoder layer", [](UnifiedConfig& c) { c.decoderLayers = 0; }, "UnifiedConfig.decoderLayers must be at least 1, got 0"},
        {"negative blank", [](UnifiedConfig& c) { c.blankIdx = -1; }, "UnifiedConfig.blankIdx must be at least 0, got -1"},
        {"no symbol per frame", [](UnifiedConfig& c) { c.maxSymbolsPerFrame = 0; },
         "UnifiedConfig.maxSymbolsPerFrame must be at least 1, got 0"},
        {"latency beyond int", [](UnifiedConfig& c) { c.frameSamples = 1 << 20; }, "UnifiedConfig window of 96 frames"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UnifiedConfig config = UnifiedConfig::offline15s();
        row.change(config);
        if (std::string(row.message).empty()) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        // Caught by hand because the message is checked too; an exception of another type leaves
        // the test body and fails it.
        try {
            config.validate();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            // Only the start of the message has to match, so a row may leave out its end.
            EXPECT_EQ(std::string(error.what()).rfind(row.message, 0), 0u) << error.what();
        }
    }
}

TEST(UnifiedConfig, DescriptionNamesEverySetting) {
    EXPECT_EQ(UnifiedConfig::streaming640ms().description(),
              "UnifiedConfig(leftFrames: 70, chunkFrames: 7, rightFrames: 1, sampleRate: 16000, frameSamples: 1280, "
              "melFeatures: 128, decoderLayers: 2, decoderHidden: 640, blankIdx: 1024, maxSymbolsPerFrame: 10)");
    // A default-constructed configuration is the offline preset, so code that sets no field gets
    // those values.
    EXPECT_EQ(UnifiedConfig{}, UnifiedConfig::offline15s());
}

} // namespace
} // namespace kelvane
