/*
 * Checks how EmbeddingExtractor fills the embedding model's two inputs and turns the outputs into
 * one 256-value vector per speaker mask. A scripted model copies each waveform and mask it
 * receives and answers with a projection of row 0, so a test can compare the extractor's result
 * exactly with the same projection of its own data. The model's callback points back at the
 * fixture, so the fixture is created first and has to outlive the extractor.
 */
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"
#include "speech/Diarizer/Offline/DiarizerError.h"

#include "OnlineFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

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

constexpr int64_t kFrames = 589;

// Row 0 of the embedding: value k is (k + 1) × the mask-weighted sum of the waveform's
// first sample in each frame, read element by element through the inputs' own strides.
std::vector<float> projection(const std::vector<float>& waveformRow, const std::vector<float>& maskRow) {
    double level = 0.0;
    // The last index read is 588 × 271 = 159348, inside a 160000-sample row; a much shorter row
    // would be read out of range.
    for (size_t f = 0; f < maskRow.size(); ++f) level += maskRow[f] * waveformRow[f * 271];
    std::vector<float> embedding(256);
    for (size_t k = 0; k < 256; ++k) embedding[k] = static_cast<float>((k + 1) * level / 256.0);
    return embedding;
}

// A WeSpeaker stand-in that records what it was given.
struct ScriptedEmbedding {
    int calls = 0;
    std::vector<float> waveform; // [3 × 160000], row-major
    std::vector<float> mask;     // [3 × F], row-major
    std::vector<int64_t> maskStrides;
    std::shared_ptr<MLModel> model;

    // The callback keeps `this`, so after a copy or move the model would still write into the old
    // object. Output name and length can be changed to build a faulty model, while the input
    // shapes stay fixed.
    explicit ScriptedEmbedding(int64_t outputValues = 256, std::string outputName = "embedding") {
        MLModelDescription description;
        description.inputDescriptionsByName["waveform"] = onlineFeature("waveform", {3, 160000});
        description.inputDescriptionsByName["mask"] = onlineFeature("mask", {3, kFrames});
        description.outputDescriptionsByName[outputName] = onlineFeature(outputName, {1, outputValues});
        model = MLModel::scripted(description, [this, outputValues, outputName](const MLFeatureProvider& input, tolvek::ml::MLState*) {
            ++calls;
            const auto w = *input.featureValue("waveform")->multiArrayValue();
            const auto m = *input.featureValue("mask")->multiArrayValue();
            waveform = w.toFloats();
            mask = m.toFloats();
            maskStrides = m.strides();
            std::vector<float> row0(waveform.begin(), waveform.begin() + 160000);
            std::vector<float> maskRow(mask.begin(), mask.begin() + kFrames);
            const auto e = projection(row0, maskRow);
            MLMultiArray out({1, outputValues}, MLMultiArrayDataType::float32);
            for (int64_t k = 0; k < outputValues; ++k) out.set(k, e[static_cast<size_t>(k % 256)]);
            return std::make_shared<MLDictionaryFeatureProvider>(
                std::map<std::string, MLFeatureValue>{{outputName, MLFeatureValue(out)}});
        });
    }
};

std::vector<float> ramp(size_t n) {
    std::vector<float> audio(n);
    // The sine plus a small step of period 7 makes nearby samples differ, so audio shifted by a
    // few samples would fail a comparison.
    for (size_t i = 0; i < n; ++i) audio[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)) * 0.5 + 0.01 * (i % 7));
    return audio;
}

std::vector<float> maskOf(float activeValue, size_t activeFrames) {
    std::vector<float> mask(kFrames, 0.0f);
    for (size_t f = 0; f < activeFrames && f < mask.size(); ++f) mask[f] = activeValue;
    return mask;
}

} // namespace

TEST(EmbeddingExtractor, NoMasksNoPredictions) {
    ScriptedEmbedding fixture;
    EmbeddingExtractor extractor(fixture.model);
    EXPECT_TRUE(extractor.getEmbeddings(ramp(1000), {}, 10.0f).empty());
    EXPECT_EQ(fixture.calls, 0);
}

// With mask values of 1 the activity is the frame count: 9 falls below 10 and is skipped without a
// model call, while exactly 10 is kept. The skipped speaker still gets a zero vector, which keeps
// result i in line with mask i.
TEST(EmbeddingExtractor, SkipsSpeakersBelowTheActivityThreshold) {
    ScriptedEmbedding fixture;
    EmbeddingExtractor extractor(fixture.model);
    const auto embeddings = extractor.getEmbeddings(ramp(160000), {maskOf(1.0f, 9), maskOf(1.0f, 10), maskOf(1.0f, 250)}, 10.0f);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
    EXPECT_NE(embeddings[1], std::vector<float>(256, 0.0f));
    EXPECT_EQ(fixture.calls, 2);
}

TEST(EmbeddingExtractor, RepeatsShortAudioAndItsMaskAlike) {
    struct Case {
        size_t samples;
        size_t realFrames;
    };
    // The real frame count is the audio's share of the window, rounded: 589 × 80000 / 160000 =
    // 294.5 gives 295, and 50000 samples give 184.06, so 184. At 200000 samples it is capped at
    // 589.
    for (const Case c : {Case{80000, 295}, Case{50000, 184}, Case{160000, 589}, Case{200000, 589}}) {
        SCOPED_TRACE(c.samples);
        ScriptedEmbedding fixture;
        EmbeddingExtractor extractor(fixture.model);
        const auto audio = ramp(c.samples);
        std::vector<float> mask(kFrames);
        // 295 and 184 both leave 1 when divided by 3, so repeating breaks the every-third pattern
        // at the seam: frame 295 must be 1 (from mask[0]), though the given mask has 0 there.
        for (size_t f = 0; f < mask.size(); ++f) mask[f] = static_cast<float>(f % 3 == 0);
        extractor.getEmbeddings(audio, {mask}, 0.0f);
        ASSERT_EQ(fixture.calls, 1);
        for (size_t i = 0; i < 160000; ++i) ASSERT_EQ(fixture.waveform[i], audio[i % c.samples]) << i;
        // Beyond 10 s the audio runs on into rows 1 and 2; shorter audio leaves them zero.
        for (size_t i = 160000; i < 480000; ++i) ASSERT_EQ(fixture.waveform[i], i < c.samples ? audio[i] : 0.0f) << i;
        for (size_t f = 0; f < kFrames; ++f) ASSERT_EQ(fixture.mask[f], mask[f % c.realFrames]) << f;
        for (size_t f = kFrames; f < 3 * kFrames; ++f) ASSERT_EQ(fixture.mask[f], 0.0f);
    }
}

TEST(EmbeddingExtractor, PaddedMaskGivesTheEmbeddingOfAContiguousOne) {
    ScriptedEmbedding fixture;
    EmbeddingExtractor extractor(fixture.model);
    const auto audio = ramp(160000);
    const auto mask = maskOf(1.0f, 400);
    const auto embeddings = extractor.getEmbeddings(audio, {mask, maskOf(1.0f, 100)}, 1.0f);
    // Rows start 592 values apart but hold 589, so three values of padding follow each; code that
    // took the mask as contiguous would misplace rows 1 and 2.
    EXPECT_EQ(fixture.maskStrides, (std::vector<int64_t>{592, 1}));
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_EQ(embeddings[0], projection(audio, mask));
    EXPECT_EQ(embeddings[1], projection(audio, maskOf(1.0f, 100)));
    // A second speaker's mask replaced the first entirely (no leftovers in the padding or
    // beyond its own frames).
    EXPECT_EQ(std::vector<float>(fixture.mask.begin(), fixture.mask.begin() + kFrames), maskOf(1.0f, 100));
}

// A 128-value output throws, but a model without an output called "embedding" gives the same zero
// vector as a skipped speaker, so the vector alone doesn't tell a caller which happened.
TEST(EmbeddingExtractor, ShortEmbeddingOutputIsRefusedAndAMissingOneIsZero) {
    {
        ScriptedEmbedding fixture(128);
        EmbeddingExtractor extractor(fixture.model);
        try {
            extractor.getEmbeddings(ramp(16000), {maskOf(1.0f, 50)}, 1.0f);
            ADD_FAILURE() << "accepted";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_NE(e.message().find("\"embedding\""), std::string::npos) << e.message();
        }
    }
    ScriptedEmbedding other(256, "vector");
    EmbeddingExtractor extractor(other.model);
    EXPECT_EQ(extractor.getEmbeddings(ramp(16000), {maskOf(1.0f, 50)}, 1.0f),
              (std::vector<std::vector<float>>{std::vector<float>(256, 0.0f)}));
}
