/*
 * Runs the offline diarizer over synthetic audio and compares its finalized predictions with
 * worked-out figures or with direct model calls. The fixture writes model bundles into one
 * temporary directory shared by the suite, and run() builds a fresh diarizer for each recording,
 * installs the models and returns the timeline. Predictions are flat arrays with four speaker
 * values per output frame, and one output frame covers eight mel frames. A test also fails if
 * anything was printed to standard output.
 */
#include "speech/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "tests/speech/Diarizer/Sortformer/support/SortformerFixture.h"
#include "tests/speech/Shared/StreamCapture.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kelvane {
namespace {

using tolvek::ml::MLComputeUnits;

// Alternates two seconds of faint noise with two seconds of noise plus a 60 Hz tone: at t = 3 s,
// int(3 / 2) % 2 is 1, so the tone is on. The fixed seed makes repeated calls return the same
// samples.
std::vector<float> voices(size_t count) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> audio(count);
    for (size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        audio[i] = noise(random) + (static_cast<int>(t / 2.0f) % 2 ? 0.3f * std::sin(2.0f * 3.14159265f * 60.0f * t) : 0.0f);
    }
    return audio;
}

class OfflineSortformerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir = new tolvek::testing::TempDir; }
    static void TearDownTestSuite() { delete dir; }
    void SetUp() override { stdoutCapture = std::make_unique<testing::StreamCapture>(1); }
    void TearDown() override { EXPECT_EQ(stdoutCapture->finish(), ""); }

    // The bundle name encodes both flags, so each variant is written once per suite and reused by
    // later tests. The config is left out of the name because it goes to load() and not into the
    // bundle. A new flag that changes the bundle must change the name too, or the wrong variant
    // would be loaded.
    static OfflineSortformerModels models(bool permuted = false, bool shortOutput = false,
                                          const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1()) {
        const std::string name = std::string("offline") + (permuted ? "_permuted" : "") + (shortOutput ? "_short" : "");
        const std::filesystem::path bundle = std::filesystem::path(dir->path()) / (name + ".mlmodelc");
        if (!std::filesystem::exists(bundle)) testing::writeSortformerOfflineBundle(dir->path(), name, permuted, shortOutput);
        return OfflineSortformerModels::load(config, bundle, MLComputeUnits::cpuOnly);
    }
    static std::shared_ptr<DiarizerTimeline> run(const OfflineSortformerModels& m, const std::vector<float>& audio,
                                                 const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1()) {
        OfflineSortformerDiarizer diarizer(config);
        diarizer.initialize(m);
        return diarizer.processComplete(audio);
    }

    static tolvek::testing::TempDir* dir;
    std::unique_ptr<testing::StreamCapture> stdoutCapture;
};

tolvek::testing::TempDir* OfflineSortformerTest::dir = nullptr;

TEST_F(OfflineSortformerTest, StoredDefaults) {
    const OfflineSortformerConfig& c = OfflineSortformerConfig::offlineV2_1();
    EXPECT_EQ(c.precision, ModelNames::Sortformer::ModelPrecision::fp16);
    EXPECT_EQ(c.windowOutputFrames, 384);
    EXPECT_EQ(c.subsamplingFactor, 8);
    EXPECT_EQ(c.numSpeakers, 4);
    EXPECT_EQ(c.melFeatures, 128);
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_EQ(c.melWindow, 400);
    EXPECT_EQ(c.melStride, 160);
    EXPECT_EQ(c.overlapOutputFrames, 100);
    // 384 output frames × 8 mel frames each give 3072, and 8 × 160 / 16000 gives the 0.08 s of one
    // output frame.
    EXPECT_EQ(c.windowMelFrames(), 3072);
    EXPECT_EQ(c.frameDurationSeconds(), 0.08f);
    OfflineSortformerDiarizer diarizer;
    EXPECT_EQ(diarizer.logger().category(), "OfflineSortformerDiarizer");
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timelineConfig().numSpeakers, 4);
    EXPECT_THROW(diarizer.processComplete(std::vector<float>(10)), SortformerError);
}

// 60 s: windows at mel frames 0, 2272 and 4544; the last is partial and reads higher, so
// the 100 frames it shares with the second are the mean of both.
TEST_F(OfflineSortformerTest, WindowsOverlapAndAverage) {
    const auto m = models();
    const auto audio = voices(60 * 16000);
    // The counter belongs to the model and keeps rising, so the difference is what counts. It is
    // read again before the direct runOffline() calls below.
    const auto before = m.mainModel()->predictionCount();
    const auto timeline = run(m, audio);
    EXPECT_EQ(m.mainModel()->predictionCount() - before, 3u);
    const auto P = timeline->finalizedPredictions();
    // 60 s give 6001 mel frames, and 6001 / 8 rounded up is 751 output frames.
    ASSERT_EQ(P.size(), size_t(751 * 4));

    const SortformerFeatureLoader mel(SortformerConfig::defaultConfig(), audio);
    ASSERT_EQ(mel.featLength, 6001);
    // Runs one window directly on the model. Just the valid mel frames are passed: from 4544 that
    // is 6001 − 4544 = 1457 rather than 3072.
    const auto window = [&](int64_t start) {
        const int64_t e = std::min<int64_t>(3072, mel.featLength - start);
        return m.runOffline(std::span<const float>(mel.featSeq.data() + start * 128, size_t(e * 128)), e);
    };
    const auto second = window(2272), third = window(4544);
    // Windows advance by 384 − 100 = 284 output frames, so the second starts at 284, the third at
    // 568, and they share frames 568 to 667. Frame 600 is row 316 of the second and row 32 of the
    // third.
    for (int64_t frame : {568, 600, 667}) {
        for (int s = 0; s < 4; ++s) {
            const float expected = (second[size_t((frame - 284) * 4 + s)] + third[size_t((frame - 568) * 4 + s)]) * 0.5f;
            EXPECT_EQ(P[size_t(frame * 4 + s)], expected) << frame;
        }
    }
    // Guards the mean check: if both windows read the same, taking either one alone would pass
    // too.
    EXPECT_NE(second[size_t((600 - 284) * 4)], third[size_t((600 - 568) * 4)]);
    // Frame 700 lies past the second window's last frame, 667, so the third window's value must
    // stand unaveraged.
    for (int s = 0; s < 4; ++s) EXPECT_EQ(P[size_t(700 * 4 + s)], third[size_t((700 - 568) * 4 + s)]);
}

TEST_F(OfflineSortformerTest, PermutedWindowsAreStitchedBack) {
    const auto audio = voices(60 * 16000);
    const auto plain = run(models(), audio)->finalizedPredictions();
    const auto stitched = run(models(true), audio)->finalizedPredictions();
    EXPECT_EQ(stitched, plain);
    // Without overlap nothing is aligned: the partial window keeps its own column order.
    const OfflineSortformerConfig abutting(ModelNames::Sortformer::ModelPrecision::fp16, 0);
    // With overlap 0 the second window starts at output frame 384 and holds the last 367 of the
    // 751 frames.
    const auto rawPlain = run(models(false, false, abutting), audio, abutting)->finalizedPredictions();
    const auto raw = run(models(true, false, abutting), audio, abutting)->finalizedPredictions();
    ASSERT_EQ(raw.size(), rawPlain.size());
    EXPECT_EQ(raw[0], rawPlain[0]);
    // Start of the final frame's four values. The permuted model puts the plain model's column 1
    // into column 0 there.
    const size_t last = raw.size() - 4;
    EXPECT_EQ(raw[last], rawPlain[last + 1]);
}

TEST_F(OfflineSortformerTest, EdgeLengths) {
    const auto m = models();
    struct Case {
        size_t samples;
        size_t frames;
        uint64_t windows;
    };
    // One sample: one mel frame, one output frame. 3072 mel frames exactly: a second window
    // of 800 valid mel frames still runs.
    for (const Case& c : {Case{1, 1, 1}, Case{16000, 13, 1}, Case{491248, 384, 2}}) {
        // 16000 samples give 101 mel frames, and 101 / 8 rounded up is 13 output frames.
        const auto before = m.mainModel()->predictionCount();
        const auto timeline = run(m, voices(c.samples));
        EXPECT_EQ(timeline->finalizedPredictions().size(), c.frames * 4) << c.samples;
        EXPECT_EQ(m.mainModel()->predictionCount() - before, c.windows) << c.samples;
    }
    const auto empty = run(m, {});
    EXPECT_EQ(empty->numFrames(), 0);
}

TEST_F(OfflineSortformerTest, RefusesAShortPredictionOutput) {
    const auto m = models(false, true);
    try {
        run(m, voices(16000));
        ADD_FAILURE() << "accepted";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
        // A window needs 384 × 4 = 1536 values. The message names that need and the count
        // received, so it changes with the window size.
        EXPECT_STREQ(error.what(), "Inference failed: Missing speaker_preds: 1536 values needed, the model gave 400");
    }
}

} // namespace
} // namespace kelvane
