/*
 * Runs the whole transcription pipeline on small generated models whose answers can be worked out
 * by hand. The encoder's output is constant and the decoder picks tokens from the number of valid
 * positions and the previous token, so the audio's length alone decides the text. The fixture
 * writes and loads these models, and the tests check window splitting, joined results, encoder run
 * counts and refused input. GoogleTest builds a new fixture for each test, so the prediction
 * counters start afresh.
 */
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/ASR/Cohere/CoherePipeline.h"
#include "tests/platform/ml/MlTestSupport.h"
#include "tests/speech/ASR/Cohere/support/CohereOracleModels.h"

#include <gtest/gtest.h>

using namespace kelvane;
namespace fs = std::filesystem;
using Language = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;
using Window = CoherePipeline::Window;

namespace {

class CohereTranscription : public ::testing::Test {
protected:
    CohereTranscription() {
        const fs::path folder = fs::path(dir.path()) / "cohere";
        cohere_oracle::DecoderOptions decoder;
        // Each pair maps a token to its successor. A token without an entry leads to the end
        // token, so the chains are 104 110 111 112 113 and 101 120.
        decoder.next = {{104, 110}, {110, 111}, {111, 112}, {112, 113}, {101, 120}};
        cohere_oracle::writeModelFolder(folder, {}, decoder);
        models = CoherePipeline::loadModels(folder, folder, folder, Variant::v2, tolvek::ml::MLComputeUnits::all);
    }
    // The sample value does not matter, because the encoder multiplies its features by zero.
    CoherePipeline::TranscriptionResult transcribe(std::size_t samples, bool longForm = false) {
        const std::vector<float> audio(samples, 0.1f);
        return longForm ? pipeline.transcribeLong(audio, models, Language::english, 50, 1.0f, 0)
                        : pipeline.transcribe(audio, models, Language::english, 50, 1.0f, 0);
    }
    // Declared before the models so that it is destroyed after them, and the folder outlives what
    // was loaded from it.
    tolvek::testing::TempDir dir;
    CoherePipeline::LoadedModels models;
    CoherePipeline pipeline{std::make_unique<CohereMelSpectrogram>(
        CohereMelSpectrogram::Config{16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.960464477539063e-08f, 1e-5f})};
};

} // namespace

TEST(CohereWindows, ThirtyFiveSecondWindowsEveryThirtySeconds) {
    struct Case {
        std::size_t samples;
        std::vector<Window> windows;
    };
    // Windows are [start, end) in samples: 560000 is 35 s and starts are 480000 apart, which
    // leaves 5 s of overlap. The second window reaches 480000 + 560000 = 1040000, so one sample
    // more opens a third at 960000.
    const Case cases[] = {
        {160, {{0, 160}}},
        {560000, {{0, 560000}}},
        {560001, {{0, 560000}, {480000, 560001}}},
        {1000000, {{0, 560000}, {480000, 1000000}}},
        {1040000, {{0, 560000}, {480000, 1040000}}},
        {1040001, {{0, 560000}, {480000, 1040000}, {960000, 1040001}}},
    };
    for (const Case& c : cases) EXPECT_EQ(CoherePipeline::longFormWindows(c.samples), c.windows) << c.samples;
}

TEST_F(CohereTranscription, OneWindowGivesTheSameResultBothWays) {
    // 35 s: 438 valid encoder positions start the chain 104 110 111 112 113.
    const auto single = transcribe(560000);
    // 438 / 100 rounds down to 4, and 100 + 4 = 104 is the first token.
    EXPECT_EQ(single.tokenIds, (std::vector<int>{104, 110, 111, 112, 113}));
    EXPECT_EQ(single.text, "w104 w110 w111 w112 w113");
    EXPECT_GT(single.totalSeconds, 0.0);
    // The total may exceed the two parts, since it can also cover work outside both models.
    EXPECT_GE(single.totalSeconds, single.encoderSeconds + single.decoderSeconds);
    const auto whole = transcribe(560000, true);
    EXPECT_EQ(whole.tokenIds, single.tokenIds);
    EXPECT_EQ(whole.text, single.text);
    // One run for each of the two calls so far, so the long path adds no extra window for audio
    // that fits in one. This must stay ahead of the next transcription, which raises the count.
    EXPECT_EQ(models.encoder->predictionCount(), 2u);
    // 10 s: 126 valid positions.
    EXPECT_EQ(transcribe(160000).text, "w101 w120");
}

TEST_F(CohereTranscription, FortySecondsThroughTranscribeCoverAllFortySeconds) {
    // The second window [30 s, 40 s) holds 10 s of audio and decodes "w101 w120".
    const auto result = transcribe(640000);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{104, 110, 111, 112, 113, 101, 120}));
    EXPECT_EQ(result.text, "w104 w110 w111 w112 w113 w101 w120");
    EXPECT_EQ(models.encoder->predictionCount(), 2u);
    EXPECT_EQ(transcribe(640000, true).tokenIds, result.tokenIds);
}

TEST_F(CohereTranscription, LongAudioRunsOneWindowPerSpan) {
    struct Case {
        std::size_t samples;
        std::uint64_t windows;
    };
    const Case cases[] = {{1000000, 2}, {1040000, 2}, {1040001, 3}};
    // The counter keeps growing across the cases, so each one is judged by its increase.
    std::uint64_t before = 0;
    for (const Case& c : cases) {
        transcribe(c.samples, true);
        EXPECT_EQ(models.encoder->predictionCount() - before, c.windows) << c.samples;
        before = models.encoder->predictionCount();
    }
}

TEST_F(CohereTranscription, AudioShorterThanOneFrameIsRefused) {
    // Both lengths are below one hop of 160 samples and so have no valid frame to encode.
    for (const std::size_t samples : {0, 159}) {
        try {
            transcribe(samples);
            FAIL() << samples;
        } catch (const CohereAsrError& error) {
            EXPECT_STREQ(error.what(), "Invalid input: Audio too short to extract mel features");
        }
    }
    // One frame: ceil(438 / 3500) = 1 valid position, so the chain starts at 100.
    EXPECT_EQ(transcribe(160).tokenIds, (std::vector<int>{100}));
}

TEST_F(CohereTranscription, AnEncoderOutputSmallerThanDeclaredIsRefused) {
    using tolvek::ml::MLMultiArray;
    using tolvek::ml::MLMultiArrayDataType;
    // The description promises {1, 438, 8} while the scripted encoder returns something else, so
    // the mismatch shows up when the output arrives and not in what the model declares.
    tolvek::ml::MLModelDescription description;
    for (const auto& input : {tolvek::ml::testing::arrayFeature("input_features", {1, 128, 3500}),
                              tolvek::ml::testing::arrayFeature("feature_length", {1}, MLMultiArrayDataType::int32)}) {
        description.inputDescriptionsByName[input.name] = input;
        description.inputOrder.push_back(input.name);
    }
    const auto declared = tolvek::ml::testing::arrayFeature("hidden_states", {1, 438, 8});
    description.outputDescriptionsByName[declared.name] = declared;
    // Too few positions, too narrow a hidden size, and a missing batch dimension. The last has the
    // right number of elements, so comparing element counts alone would let it through.
    for (const std::vector<std::int64_t>& shape : std::vector<std::vector<std::int64_t>>{{1, 100, 8}, {1, 438, 4}, {438, 8}}) {
        // A copy, so replacing its encoder leaves the fixture's models as they were.
        CoherePipeline::LoadedModels scripted = models;
        scripted.encoder =
            tolvek::ml::MLModel::scripted(description, [shape](const tolvek::ml::MLFeatureProvider&, tolvek::ml::MLState*) {
                return std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>(tolvek::ml::MLDictionaryFeatureProvider::of(
                    {{"hidden_states", MLMultiArray(shape, MLMultiArrayDataType::float32)}}));
            });
        try {
            // One second is long enough to pass the check for short audio and reach the encoder.
            pipeline.transcribe(std::vector<float>(16000, 0.1f), scripted, Language::english, 5, 1.0f, 0);
            FAIL() << tolvek::ml::shapeText(shape);
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.errorCase(), CohereAsrError::Case::encodingFailed);
            EXPECT_NE(std::string(error.what()).find("`hidden_states` has shape " + tolvek::ml::shapeText(shape)), std::string::npos)
                << error.what();
        }
    }
}
