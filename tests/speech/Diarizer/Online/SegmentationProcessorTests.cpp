/*
 * Checks the steps around the segmentation model: fitting audio to its window, refusing malformed
 * outputs, and decoding seven class scores per frame into activity flags for three speakers. The
 * optimized and fallback decoders run on the same scores and have to agree. A scripted model
 * supplies a known winner for each frame and keeps the audio it was given. The last tests cover
 * the limits for accepting audio and embeddings.
 */
#include "speech/Diarizer/Offline/DiarizerError.h"
#include "speech/Diarizer/Segmentation/AudioValidation.h"
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"

#include "OnlineFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelvane;
using kelvane::testing::onlineFeature;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureDescription;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelDescription;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayConstraint;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// A segmentation model whose frame f wins class `classOf(f)`; it records the audio it got.
struct ScriptedSegmentation {
    std::vector<float> lastAudio;
    std::shared_ptr<MLModel> model;

    // The description declares "segments" whatever outputName is, so a renamed output shows up as
    // missing at prediction time. declaredShape lets the declaration differ from the array
    // returned. The callback keeps `this`, so the fixture has to stay in place while the model is
    // used.
    ScriptedSegmentation(int64_t chunkSize, std::vector<int64_t> outputShape, std::string outputName = "segments",
                         std::vector<int64_t> declaredShape = {}) {
        MLModelDescription description;
        description.inputDescriptionsByName["audio"] = onlineFeature("audio", {1, 1, chunkSize});
        description.outputDescriptionsByName["segments"] =
            onlineFeature("segments", declaredShape.empty() ? outputShape : declaredShape);
        model = MLModel::scripted(description, [this, outputShape, outputName](const MLFeatureProvider& input, tolvek::ml::MLState*) {
            lastAudio = input.featureValue("audio")->multiArrayValue()->toFloats();
            MLMultiArray out(outputShape, MLMultiArrayDataType::float32);
            const int64_t classes = outputShape.size() >= 3 ? outputShape[2] : 1;
            // In row-major order i / classes is the frame and i % classes the class: with seven
            // classes, index 24 is frame 3, class 3, and gets 1.0. A rank-two shape falls back to
            // one class and is filled with ones.
            for (int64_t i = 0; i < out.count(); ++i) out.set(i, (i % classes) == (i / classes) % classes ? 1.0 : 0.0);
            return std::make_shared<MLDictionaryFeatureProvider>(
                std::map<std::string, MLFeatureValue>{{outputName, MLFeatureValue(out)}});
        });
    }
};

std::vector<std::vector<std::vector<float>>> oneFrame(std::vector<float> scores) { return {{std::move(scores)}}; }

} // namespace

TEST(SegmentationProcessor, DecodesThePowersetWithTheFirstMaximumWinning) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::vector<float> speakers;
    };
    // Class 0 is silence, 1 to 3 are single speakers and 4 to 6 are the pairs 0+1, 0+2 and 1+2.
    // The class 6 scores are all negative, so a search starting its maximum at 0 would miss the
    // winner; the NaN comes first, so a search starting from the first score would stay stuck on
    // it.
    const std::vector<Case> cases = {
        {"all equal is silence", {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}, {0, 0, 0}},
        {"class 5", {0, 0, 0, 0, 0, 0.9f, 0.1f}, {1, 0, 1}},
        {"tie between 2 and 6 goes to 2", {0, 0, 0.8f, 0, 0, 0, 0.8f}, {0, 1, 0}},
        {"tie between 4 and 5 goes to 4", {0.1f, 0, 0, 0, 0.7f, 0.7f, 0}, {1, 1, 0}},
        {"class 3", {0, 0, 0, 2.0f, 0, 0, 0}, {0, 0, 1}},
        {"class 6", {-5, -5, -5, -5, -5, -5, -1}, {0, 1, 1}},
        {"NaN never wins", {std::nanf(""), 0.1f, 0, 0, 0, 0, 0}, {1, 0, 0}},
    };
    SegmentationProcessor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(processor.powersetConversionOptimized(oneFrame(c.scores))[0][0], c.speakers);
        EXPECT_EQ(SegmentationProcessor::powersetConversionFallback(oneFrame(c.scores))[0][0], c.speakers);
    }
}

TEST(SegmentationProcessor, BothDecodingsAgreeOverManyFramesAndBatches) {
    std::vector<std::vector<std::vector<float>>> scores(2);
    for (int b = 0; b < 2; ++b)
        for (int f = 0; f < 37; ++f) {
            std::vector<float> frame(7);
            // Stepping by 3 modulo 7 gives the seven classes seven different scores, so a frame
            // has one winner. It moves from frame to frame (class 2, then class 5 in batch 0), and
            // 37 frames cover all seven classes.
            for (int c = 0; c < 7; ++c) frame[c] = static_cast<float>((f * 5 + c * 3 + b) % 7);
            scores[b].push_back(frame);
        }
    SegmentationProcessor processor;
    const auto optimized = processor.powersetConversionOptimized(scores);
    EXPECT_EQ(optimized, SegmentationProcessor::powersetConversionFallback(scores));
    ASSERT_EQ(optimized.size(), 2u);
    EXPECT_EQ(optimized[1].size(), 37u);
}

TEST(SegmentationProcessor, RefusesMalformedScoreArrays) {
    SegmentationProcessor processor;
    // Both decoders have to refuse the same inputs: a class count other than seven, and batches of
    // unequal length, here two frames against one.
    const std::vector<std::vector<std::vector<std::vector<float>>>> bad = {
        oneFrame({0, 1, 0, 0, 0, 0, 0, 0}),                                        // eight classes
        oneFrame({0, 1}),                                                          // two classes
        {{{0, 1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0}}, {{0, 1, 0, 0, 0, 0, 0}}}, // short second batch
    };
    for (const auto& scores : bad) {
        EXPECT_THROW(processor.powersetConversionOptimized(scores), DiarizerError);
        EXPECT_THROW(SegmentationProcessor::powersetConversionFallback(scores), DiarizerError);
    }
}

TEST(SegmentationProcessor, PadsShortChunksAndCutsLongOnes) {
    ScriptedSegmentation fixture(1600, {1, 5, 7});
    SegmentationProcessor processor;
    // 1000 samples get 600 zeros after them, and 2000 lose their last 400. Short audio isn't
    // repeated here, unlike in the embedding extractor.
    for (size_t count : {1000u, 2000u}) {
        SCOPED_TRACE(count);
        std::vector<float> chunk(count, 0.25f);
        const auto [segments, output] = processor.getSegments(chunk, *fixture.model, 1600);
        ASSERT_EQ(fixture.lastAudio.size(), 1600u);
        for (size_t i = 0; i < 1600; ++i) ASSERT_EQ(fixture.lastAudio[i], i < count ? 0.25f : 0.0f) << i;
        ASSERT_EQ(segments.size(), 1u);
        ASSERT_EQ(segments[0].size(), 5u);
        // Frame f wins class f: none, 0, 1, 2, then 0 and 1.
        EXPECT_EQ(segments[0][0], (std::vector<float>{0, 0, 0}));
        EXPECT_EQ(segments[0][3], (std::vector<float>{0, 0, 1}));
        EXPECT_EQ(segments[0][4], (std::vector<float>{1, 1, 0}));
        EXPECT_TRUE(output->featureValue("segments").has_value());
    }
}

TEST(SegmentationProcessor, RefusesMalformedModelOutputsByName) {
    struct Case {
        const char* name;
        std::vector<int64_t> shape;
        std::string outputName;
        std::vector<int64_t> declared;
        std::string message;
    };
    // An empty declared shape means the model returns what it declares. The last case returns 3
    // frames where 5 were declared, and has to be refused rather than read past its end.
    const std::vector<Case> cases = {
        {"eight classes", {1, 5, 8}, "segments", {}, "7 classes"},
        {"no segments output", {1, 5, 7}, "logits", {}, "Missing segments output from segmentation model"},
        {"rank two", {5, 7}, "segments", {}, "rank 2"},
        {"fewer frames than declared", {1, 3, 7}, "segments", {1, 5, 7}, "fewer frames"},
    };
    SegmentationProcessor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSegmentation fixture(160, c.shape, c.outputName, c.declared);
        try {
            processor.getSegments(std::vector<float>(160, 0.1f), *fixture.model, 160);
            ADD_FAILURE() << "accepted";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
            // The expected missing-output message has the name without quotes, so the quoted form
            // is checked just for the other cases.
            if (c.outputName == "segments") {
                EXPECT_NE(e.message().find("\"segments\""), std::string::npos);
            }
        }
    }
}

TEST(AudioValidation, ReportsIssuesInOrder) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool isValid;
        float duration;
        std::vector<std::string> issues;
    };
    // 16000 samples are exactly one second and pass, while 15999 fail. Empty audio reports all
    // three issues, and the lists are compared whole, so an extra or reordered issue fails the
    // test.
    const std::vector<Case> cases = {
        {"empty", {}, false, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {"one second at 0.5", std::vector<float>(16000, 0.5f), true, 1.0f, {}},
        {"just short", std::vector<float>(15999, 0.5f), false, 15999.0f / 16000.0f, {"Audio too short (minimum 1 second)"}},
        {"too quiet", std::vector<float>(32000, 0.005f), false, 2.0f, {"Audio too quiet or silent"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = AudioValidation{}.validateAudio(c.samples);
        EXPECT_EQ(r.isValid, c.isValid);
        EXPECT_FLOAT_EQ(r.durationSeconds, c.duration);
        EXPECT_EQ(r.issues, c.issues);
    }
}

TEST(AudioValidation, AcceptsOnlyFiniteEmbeddingsAboveTheNormLimit) {
    const float inf = std::numeric_limits<float>::infinity();
    // The norm has to exceed the limit: 0.1 and about 0.07 are refused, 0.2 is accepted. An
    // infinite norm would pass that comparison, so finiteness is a separate condition.
    const std::vector<std::pair<std::vector<float>, bool>> cases = {
        {{}, false},          {{0.05f, 0.05f}, false}, {{0.1f, 0.0f}, false},       {{0.2f}, true},
        {{0.2f, NAN}, false}, {{inf, 0.0f}, false},    {{-0.3f, 0.0f, 0.0f}, true},
    };
    for (const auto& [embedding, valid] : cases) EXPECT_EQ(AudioValidation{}.validateEmbedding(embedding), valid);
}
