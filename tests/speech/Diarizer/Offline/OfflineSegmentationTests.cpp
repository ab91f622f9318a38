/*
 * Tests the segmentation step in two halves: hand-made score arrays go straight into decode, and
 * generated tones go through process with a small generated model. The decode tests run no model,
 * so an expected weight can be read off the scores by eye. The process tests check window starts,
 * batching, the chunk handler and the ways a run can end. Expected failures are compared as text
 * through failureText, so rewording an error breaks these tests too.
 */
#include "tests/support/FailureText.h"
#include "SyntheticModels.h"

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/TaskCancellation.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvane;
using namespace kelvane::testing;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// Only a pointer is handed over, so `values` must hold as many floats as the product of `shape`,
// in row-major order: {2, 4, 7} needs 56.
tolvek::ml::MLMultiArray scores(const std::vector<int64_t>& shape, const std::vector<float>& values) {
    tolvek::ml::MLMultiArray array(shape, MLMultiArrayDataType::float32);
    array.assignFloats(values.data());
    return array;
}

std::vector<double> starts(const SegmentationOutput& output) { return output.chunkOffsets; }

} // namespace

TEST(OfflineSegmentationDecoding, PowersetWinnersLogSoftmaxAndTies) {
    OfflineSegmentationProcessor processor;
    const auto config = OfflineDiarizerConfig::defaultConfig();
    // One window of four frames over eight classes, as a two-dimensional output.
    std::vector<float> values(4 * 8, 0.0f);
    // The index is frame × 8 + class, so class 6 of frame 1 is element 14.
    values[0 * 8 + 1] = 5.0f;                     // speaker 0
    values[1 * 8 + 6] = 5.0f;                     // speakers 1 and 2
    values[2 * 8 + 3] = values[2 * 8 + 5] = 5.0f; // tie between 3 and 5: the lower class wins
    // frame 3: all equal: class 0, nobody
    const auto output = MLDictionaryFeatureProvider::of({{"segments", scores({4, 8}, values)}});
    // The second argument lists where each window starts, in samples: 32000 / 16000 gives the 2.0
    // s checked below. The 7 is the index given to the first window of the batch. Four frames over
    // a 10 s window give the frame duration of 2.5 s.
    const auto batch = processor.decode(output, {32000}, 7, config);
    ASSERT_EQ(batch.chunks.size(), 1u);
    const auto& chunk = batch.chunks[0];
    EXPECT_EQ(chunk.chunkIndex, 7);
    EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds, 2.0);
    EXPECT_DOUBLE_EQ(chunk.frameDuration, 2.5);
    EXPECT_EQ(chunk.speakerWeights, (std::vector<std::vector<float>>{{1, 0, 0}, {0, 1, 1}, {0, 0, 1}, {0, 0, 0}}));
    double total = 0.0;
    // The scores go in unnormalised, so exponentials that sum to 1 show that decode applied a
    // log-softmax. With eight equal scores each class gets 1/8, hence −ln 8 ≈ −2.079 for class 0.
    for (float logp : chunk.logProbs[3]) total += std::exp(logp);
    EXPECT_NEAR(total, 1.0, 1e-6);
    EXPECT_NEAR(chunk.logProbs[3][0], -std::log(8.0), 1e-6);
}

TEST(OfflineSegmentationDecoding, ClassCountsOutputChoiceAndRefusals) {
    OfflineSegmentationProcessor processor;
    const auto config = OfflineDiarizerConfig::defaultConfig();
    // Nine classes: index 8 reads as class 7 (all three speakers).
    std::vector<float> nine(9, 0.0f);
    nine[8] = 3.0f;
    auto batch = processor.decode(MLDictionaryFeatureProvider::of({{"log_probs", scores({1, 1, 9}, nine)}}), {0}, 0, config);
    EXPECT_EQ(batch.chunks[0].speakerWeights[0], (std::vector<float>{1, 1, 1}));
    // "segments" wins over "log_probs"; otherwise the first output by name.
    const auto both =
        MLDictionaryFeatureProvider::of({{"log_probs", scores({1, 1, 2}, {0, 9})}, {"segments", scores({1, 1, 2}, {9, 0})}});
    // The two outputs disagree on purpose: "segments" peaks at class 0 (nobody) and "log_probs" at
    // class 1 (speaker 0), so the weights tell which one was read. The next case does the same
    // with "alpha" and "zeta".
    EXPECT_EQ(processor.decode(both, {0}, 0, config).chunks[0].speakerWeights[0], (std::vector<float>{0, 0, 0}));
    const auto other = MLDictionaryFeatureProvider::of({{"zeta", scores({1, 1, 2}, {9, 0})}, {"alpha", scores({1, 1, 2}, {0, 9})}});
    EXPECT_EQ(processor.decode(other, {0}, 0, config).chunks[0].speakerWeights[0], (std::vector<float>{1, 0, 0}));

    EXPECT_EQ(failureText([&] {
                  // An integer output cannot be decoded, and the message lists the names that were
                  // there.
                  processor.decode(MLDictionaryFeatureProvider({{"count", tolvek::ml::MLFeatureValue::int64(3)}}), {0}, 0, config);
              }),
              "Processing failed: Segmentation model missing expected multiarray output. Available: [\"count\"]");
    EXPECT_EQ(
        failureText([&] {
            processor.decode(MLDictionaryFeatureProvider::of({{"segments", scores({8}, std::vector<float>(8))}}), {0}, 0, config);
        }),
        "Processing failed: Unexpected segmentation output shape [8]");
    // Every window of the batch must be in the output: a batch of three against two windows.
    EXPECT_EQ(failureText([&] {
                  processor.decode(MLDictionaryFeatureProvider::of({{"segments", scores({2, 4, 7}, std::vector<float>(56))}}),
                                   {0, 32000, 64000}, 0, config);
              }),
              "Processing failed: Segmentation output [2, 4, 7] holds 2 windows for a batch of 3");
    EXPECT_EQ(failureText([&] {
                  // Without a batch axis the whole array counts as one window of 4 frames by 7
                  // classes. That suits a batch of one, as in the first test, but not two starts.
                  processor.decode(MLDictionaryFeatureProvider::of({{"segments", scores({4, 7}, std::vector<float>(28))}}), {0, 32000},
                                   0, config);
              }),
              "Processing failed: Segmentation output [4, 7] holds 1 windows for a batch of 2");
}

TEST(OfflineSegmentation, WindowsCoverEveryStartBelowTheEnd) {
    const auto& models = syntheticModels();
    const auto config = OfflineDiarizerConfig::defaultConfig();
    OfflineSegmentationProcessor processor;
    struct Row {
        double seconds;
        std::vector<double> starts;
    };
    // Starts are 2 s apart and must lie strictly below the end, so a single sample still gets the
    // window at 0. At 25 s the last window starts at 24 and has just 1 s of audio to cover.
    const std::vector<Row> rows = {
        {1.0 / kSampleRate, {0.0}},
        {5.0, {0.0, 2.0, 4.0}},
        {25.0, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}},
    };
    for (const auto& row : rows) {
        ArrayAudioSampleSource source(synthesizeMeeting({{0, 0.0, row.seconds}}, row.seconds));
        EXPECT_EQ(starts(processor.process(source, *models.segmentationModel, config)), row.starts) << row.seconds;
    }
    // 70 windows take three batches (32, 32, 6); each window is decoded the same way
    // whether it was built by shifting the previous one or afresh.
    const auto audio = synthesizeMeeting({{1, 3.0, 50.0}, {2, 80.0, 139.0}}, 140.0);
    ArrayAudioSampleSource source(audio);
    const auto shifted = processor.process(source, *models.segmentationModel, config);
    ASSERT_EQ(shifted.numChunks, 70);
    auto fresh = config;
    fresh.segmentation.stepRatio = 1.0; // a step of a whole window: every window is a fresh copy
    const auto whole = processor.process(source, *models.segmentationModel, fresh);
    ASSERT_EQ(whole.numChunks, 14);
    // With 10 s steps window w starts at 10·w seconds, where the 2 s run has its window 5·w, so
    // the 14 windows line up with indices 0, 5, … 65 of the 70. The turns leave silences and
    // change voice, so a window built from the wrong samples would show.
    for (size_t w = 0; w < 14; ++w) EXPECT_EQ(whole.speakerWeights[w], shifted.speakerWeights[w * 5]) << "window " << w;
}

TEST(OfflineSegmentation, HandlerStopsButSegmentationRunsOn) {
    const auto& models = syntheticModels();
    OfflineSegmentationProcessor processor;
    ArrayAudioSampleSource source(synthesizeMeeting({{0, 0.0, 9.0}}, 9.0));
    std::vector<int64_t> delivered;
    const auto output = processor.process(source, *models.segmentationModel, OfflineDiarizerConfig::defaultConfig(),
                                          [&](const SegmentationChunk& chunk) {
                                              delivered.push_back(chunk.chunkIndex);
                                              // Stop ends the calls to the handler, not the run:
                                              // one chunk is delivered, yet 9 s of audio still
                                              // yields windows at 0, 2, 4, 6 and 8.
                                              return SegmentationChunkContinuation::stop;
                                          });
    EXPECT_EQ(delivered, std::vector<int64_t>{0});
    EXPECT_EQ(output.numChunks, 5);
}

TEST(OfflineSegmentation, FailuresEndTheRun) {
    const auto config = OfflineDiarizerConfig::defaultConfig();
    OfflineSegmentationProcessor processor;
    ArrayAudioSampleSource empty(std::vector<float>{});
    EXPECT_EQ(failureText([&] { processor.process(empty, *syntheticModels().segmentationModel, config); }),
              "No speech detected in audio");

    ArrayAudioSampleSource twelveSeconds(synthesizeMeeting({{0, 0.0, 12.0}}, 12.0));
    // Twelve seconds give starts 0 to 10, so six windows go in as one batch. One variant averages
    // them into a single window; the other joins them into 6 × 589 = 3534 rows without a batch
    // axis, which decode counts as one window. The shapes in the two messages differ, so only the
    // shared tail is looked for.
    for (auto variant : {Variant::segmentationSingleWindow, Variant::segmentationFlatOutput}) {
        const auto directory = writeVariantRepository(variant);
        const auto model = loadBundle(directory / "speaker-diarization" / "Segmentation.mlmodelc");
        EXPECT_NE(failureText([&] { processor.process(twelveSeconds, *model, config); }).find("windows for a batch of 6"),
                  std::string::npos);
    }

    // This case comes last because the scope lives to the end of the test, and a process call
    // placed after it would run under the cancelled token.
    tolvek::dispatch::CancellationToken token;
    token.cancel();
    TaskCancellation::Scope scope(token);
    EXPECT_THROW(processor.process(twelveSeconds, *syntheticModels().segmentationModel, config), CancellationError);
}
