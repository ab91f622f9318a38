/*
 * Exercises the transcription pipeline against scripted models written to a temporary folder.
 * Audio is cut into overlapping windows, each window passes through preprocessor, encoder and a
 * step-by-step decoder, and the token lists are joined at their seams and turned into text. Some
 * tests call single steps directly; others run transcribe and count predictions to show how often
 * a model was asked. The scripted decoder follows a fixed chain of tokens, so the expected
 * sentence does not depend on the audio. Outputs of a wrong shape have to be refused with a
 * message that names them.
 */
#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Canary/CanaryManager.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Shared/TokenStreamMerge.h"
#include "platform/media/MediaError.h"
#include "platform/media/WavFile.h"
#include "tests/platform/ml/MlTestSupport.h"
#include "tests/speech/ASR/Canary/support/CanaryOracleModels.h"

#include <gtest/gtest.h>

using namespace kelvane;
namespace fs = std::filesystem;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using Window = CanaryManager::Window;

namespace {

class CanaryManagerTest : public ::testing::Test {
protected:
    // Each call writes its models to a folder of its own, canary0, canary1 and so on, so one test
    // can hold managers with different options side by side.
    std::unique_ptr<CanaryManager> manager(const canary_oracle::Options& options = {}) {
        const fs::path folder = fs::path(dir.path()) / ("canary" + std::to_string(count++));
        canary_oracle::writeModelFolder(folder, CanaryPrecision::int4, options);
        return std::make_unique<CanaryManager>(CanaryModels::load(folder, CanaryPrecision::int4), canary_oracle::prompt());
    }
    tolvek::testing::TempDir dir;
    int count = 0;
};

// Returns the message of the ASRError that the call throws, after checking its case. Other
// exception types pass through and fail the test; a call that throws nothing gives "no error",
// which matches none of the expected messages.
std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        return error.what();
    }
    return "no error";
}

} // namespace

// A window holds up to 240,000 samples and the next starts 192,000 later, so neighbours share up
// to 48,000 samples, 3 s at 16 kHz. Another window is added only when the last one does not reach
// the end: 432,000 is 192,000 + 240,000 and fits in two, and one sample more needs a third from
// 384,000. No samples still give one window, the empty {0, 0}.
TEST(CanaryWindows, FifteenSecondWindowsEveryTwelveSeconds) {
    struct Case {
        std::size_t samples;
        std::vector<Window> windows;
    };
    const Case cases[] = {
        {0, {{0, 0}}},
        {160000, {{0, 160000}}},
        {240000, {{0, 240000}}},
        {240001, {{0, 240000}, {192000, 240001}}},
        {432000, {{0, 240000}, {192000, 432000}}},
        {432001, {{0, 240000}, {192000, 432000}, {384000, 432001}}},
    };
    for (const Case& c : cases) EXPECT_EQ(CanaryManager::windows(c.samples), c.windows) << c.samples;
}

// The last two arguments of mergeTokenStreams are the reach, 32 tokens at the prefix's end and the
// suffix's start, and the shortest run that counts as shared, 4. In the cut edge case 2 3 4 5 is
// shared: the prefix is kept through the 5, its 9 is dropped, and the suffix goes on with 6 7.
TEST(CanaryMerge, JoinsAtTheLongestSharedRunAndDropsTheCutEdge) {
    struct Case {
        const char* what;
        // Of two runs of equal length the one earlier in the prefix wins: 1 2 3 4 is kept, 9 5 6 7
        // 8 is dropped after it, and the suffix continues behind its own 1 2 3 4 with 10.
        std::vector<int> prefix, suffix, merged;
    };
    std::vector<int> longPrefix(40), longSuffix(40);
    for (int k = 0; k < 40; ++k) {
        longPrefix[static_cast<std::size_t>(k)] = 100 + k;
        longSuffix[static_cast<std::size_t>(k)] = 200 + k;
    }
    // a b c d e x + b c d e f: the run b c d e ends the prefix's part; x came from the cut edge.
    const Case cases[] = {
        {"empty prefix", {}, {1, 2}, {1, 2}},
        {"empty suffix", {1, 2}, {}, {1, 2}},
        {"cut edge dropped", {1, 2, 3, 4, 5, 9}, {2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
        {"run at the prefix's end", {8, 10, 11, 12, 13, 14}, {11, 12, 13, 14, 15, 16}, {8, 10, 11, 12, 13, 14, 15, 16}},
        {"run of three only", {1, 2, 3, 4}, {2, 3, 4, 5}, {1, 2, 3, 4, 2, 3, 4, 5}},
        {"first of two equal runs", {1, 2, 3, 4, 9, 5, 6, 7, 8}, {5, 6, 7, 8, 0, 1, 2, 3, 4, 10}, {1, 2, 3, 4, 10}},
        {"no run of 4 within 32", longPrefix, longSuffix, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> expected = c.merged;
        // An empty merged list stands for plain concatenation, which is the result when no run is
        // long enough.
        if (expected.empty()) {
            expected = c.prefix;
            expected.insert(expected.end(), c.suffix.begin(), c.suffix.end());
        }
        EXPECT_EQ(mergeTokenStreams(c.prefix, c.suffix, 32, 4), expected) << c.what;
    }
    // A run shared only beyond the 32 tokens of either side is not looked at.
    std::vector<int> prefix{1, 2, 3, 4, 5};
    // The 32 copies of 50 push 1 2 3 4 5 out of reach in the prefix, as the 32 copies of 60 do in
    // the suffix; otherwise this run of five would be joined.
    prefix.insert(prefix.end(), 32, 50);
    std::vector<int> suffix(32, 60);
    suffix.insert(suffix.end(), {1, 2, 3, 4, 5});
    std::vector<int> joined = prefix;
    joined.insert(joined.end(), suffix.begin(), suffix.end());
    EXPECT_EQ(mergeTokenStreams(prefix, suffix, 32, 4), joined);
}

TEST_F(CanaryManagerTest, GreedyDecodingRunsTheChainToTheEndToken) {
    auto canary = manager();
    // 13 (the prompt's last token) -> Hello world <|en|> ! -> eos.
    EXPECT_EQ(canary->transcribe(std::vector<float>(32000, 0.1f)), "Hello world!");
    // The special token <|en|> costs a prediction although it leaves no trace in the text.
    EXPECT_EQ(canary->models().decoder->predictionCount(), 5u) << "four tokens and the end token";
    EXPECT_EQ(canary->models().preprocessor->predictionCount(), 1u);
    // An empty recording is one window of silence.
    EXPECT_EQ(canary->transcribe(std::vector<float>{}), "Hello world!");
}

TEST_F(CanaryManagerTest, AFileIsConvertedToSixteenKilohertzMonoFirst) {
    // 20 s of 48 kHz stereo: 320,000 samples at 16 kHz, two windows.
    const std::string path = (fs::path(dir.path()) / "meeting.wav").string();
    {
        tolvek::media::WavWriter writer(path, {48000, 2, tolvek::media::WavSampleFormat::float32});
        // The samples are interleaved, so the buffer holds two floats per frame, while write is
        // told the number of frames, 960,000.
        const std::vector<float> frames(48000 * 2 * 20, 0.05f);
        writer.write(frames.data(), 48000 * 20);
        writer.finish();
    }
    auto canary = manager();
    EXPECT_EQ(canary->transcribe(fs::path(path)), "Hello world!");
    // At 16 kHz the windows are 0 to 240,000 and 192,000 to 320,000. Left at 48 kHz, the 960,000
    // frames would need five.
    EXPECT_EQ(canary->models().preprocessor->predictionCount(), 2u);
    EXPECT_THROW(canary->transcribe(fs::path(dir.path()) / "missing.wav"), tolvek::media::MediaError);
}

TEST_F(CanaryManagerTest, AnEncoderOutputWithPaddedRowsDecodesTheSame) {
    canary_oracle::Options padded;
    padded.paddedEncoderRows = true;
    EXPECT_EQ(manager(padded)->transcribe(std::vector<float>(1000, 0.0f)), "Hello world!");
}

// Tokens are picked from the logits, so these have to be read by the element type their array
// declares.
TEST_F(CanaryManagerTest, ProjectionLogitsOfEveryElementTypeGiveTheSameTokens) {
    using Logits = canary_oracle::Options::Logits;
    for (const Logits type : {Logits::float32, Logits::float16, Logits::int32}) {
        canary_oracle::Options options;
        options.logits = type;
        EXPECT_EQ(manager(options)->transcribe(std::vector<float>(1000, 0.0f)), "Hello world!") << static_cast<int>(type);
    }
}

TEST_F(CanaryManagerTest, TheDeclaredSequenceLengthBoundsTheTokens) {
    canary_oracle::Options endless;
    // A chain without an end token: 24 and 25 follow each other for ever, so the declared length
    // has to stop the decoding.
    endless.next = {{13, 24}, {24, 25}, {25, 24}};
    endless.sequenceLength = 16;
    auto canary = manager(endless);
    EXPECT_EQ(CanaryManager::decoderSequenceLength(*canary->models().decoder), 16);
    EXPECT_EQ(canary->transcribe(std::vector<float>(1000, 0.0f)), "w24 w25 w24 w25 w24 w25")
        << "16 positions less the 10 of the prompt";

    canary_oracle::Options promptOnly;
    // The prompt alone fills all 10 positions, so there is no room for a token and the decoder is
    // not run at all.
    promptOnly.sequenceLength = 10;
    auto full = manager(promptOnly);
    EXPECT_EQ(full->transcribe(std::vector<float>(1000, 0.0f)), "");
    EXPECT_EQ(full->models().decoder->predictionCount(), 0u);
}

// The length is the last dimension declared for input_ids. Where that is 0 the default shape
// supplies it, 64 here, and with an empty shape or no such input it falls back to 128.
TEST(CanaryDecoderLength, FromTheDeclaredInputIds) {
    using tolvek::ml::MLFeatureDescription;
    using tolvek::ml::MLMultiArrayConstraint;
    struct Case {
        const char* what;
        std::optional<MLMultiArrayConstraint> constraint;
        bool declared;
        int length;
    };
    MLMultiArrayConstraint fixed;
    fixed.shape = fixed.defaultShape = {1, 10};
    MLMultiArrayConstraint open;
    open.shape = {1, 0};
    open.defaultShape = {1, 64};
    MLMultiArrayConstraint empty;
    const Case cases[] = {{"fixed", fixed, true, 10},
                          {"open, with a default", open, true, 64},
                          {"empty shape", empty, true, 128},
                          {"no input_ids", std::nullopt, false, 128}};
    for (const Case& c : cases) {
        tolvek::ml::MLModelDescription description;
        if (c.declared) {
            MLFeatureDescription ids;
            ids.name = "input_ids";
            ids.multiArrayConstraint = c.constraint;
            description.inputDescriptionsByName["input_ids"] = ids;
        }
        // The model answers nothing when run, so the length has to come from the description
        // alone.
        const auto model = MLModel::scripted(description, [](const tolvek::ml::MLFeatureProvider&, tolvek::ml::MLState*) {
            return std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>();
        });
        EXPECT_EQ(CanaryManager::decoderSequenceLength(*model), c.length) << c.what;
    }
}

// The windows start at 0, 192,000 and 384,000 and each decodes to the whole sentence; without the
// merge it would appear three times.
TEST_F(CanaryManagerTest, LongAudioDecodesEveryWindowAndMergesTheSeams) {
    auto canary = manager();
    // Three windows of the same tokens overlap completely at their seams.
    EXPECT_EQ(canary->transcribe(std::vector<float>(432001, 0.1f)), "Hello world!");
    EXPECT_EQ(canary->models().preprocessor->predictionCount(), 3u);
    EXPECT_EQ(canary->models().encoder->predictionCount(), 3u);
}

TEST_F(CanaryManagerTest, DetokenizingDropsSpecialTokensAndTrims) {
    auto canary = manager();
    EXPECT_EQ(canary->detokenize({20, 21, 22}), "Hello world");
    EXPECT_EQ(canary->detokenize({22}), "");
    EXPECT_EQ(canary->detokenize({4, 20, 999, 23, 3}), "Hello!") << "unknown ids add nothing";
    EXPECT_EQ(canary->detokenize({}), "");
}

// The encoder output is shaped hidden before frames and the decoder's embeddings frames before
// hidden, so makeDecoderContext transposes. It has to find each value at h * strides[1] + t *
// strides[2], not by the shape. Of the 250 frames in the last layout the first 188 are read.
TEST(CanaryDecoderContext, AHiddenMajorEncoderOutputIsReadThroughItsStrides) {
    constexpr std::int64_t hidden = 1024, frames = 188;
    struct Layout {
        const char* what;
        std::vector<std::int64_t> shape, strides;
        std::int64_t storage;
    };
    const Layout layouts[] = {
        {"frames padded to 200", {1, hidden, frames}, {hidden * 200, 200, 1}, hidden * 200},
        {"frame-major storage", {1, hidden, frames}, {hidden * frames, 1, hidden}, hidden * frames},
        {"more frames than read", {1, hidden, 250}, {hidden * 250, 250, 1}, hidden * 250},
    };
    for (const Layout& layout : layouts) {
        // Filled with -1, which no element is given, so a value read from the padding shows up.
        // The vector must outlive the array that points into it; the deleter passed to the array
        // frees it.
        auto* storage = new std::vector<float>(static_cast<std::size_t>(layout.storage), -1.0f);
        // h * 1000 + t differs for each pair because t stays below 1000, and it is at most
        // 1,023,249, which a float holds exactly.
        for (std::int64_t h = 0; h < hidden; ++h)
            for (std::int64_t t = 0; t < layout.shape[2]; ++t)
                (*storage)[static_cast<std::size_t>(h * layout.strides[1] + t * layout.strides[2])] = static_cast<float>(h * 1000 + t);
        const MLMultiArray encoder(storage->data(), layout.shape, MLMultiArrayDataType::float32, layout.strides,
                                   [storage](void*) { delete storage; });
        const auto context = CanaryManager::makeDecoderContext(encoder, 100);
        ASSERT_EQ(context.embeddings.shape(), (std::vector<std::int64_t>{1, frames, hidden}));
        const float* values = static_cast<const float*>(context.embeddings.dataPointer());
        bool same = true;
        for (std::int64_t t = 0; t < frames && same; ++t)
            for (std::int64_t h = 0; h < hidden && same; ++h) same = values[t * hidden + h] == static_cast<float>(h * 1000 + t);
        EXPECT_TRUE(same) << layout.what;
        // With 100 valid frames, index 99 is the last one marked 1 and index 100 the first marked
        // 0.
        EXPECT_EQ(context.encoderMask[99], 1.0);
        EXPECT_EQ(context.encoderMask[100], 0.0);
    }
    // The valid frames are clamped to 1 ... 188.
    const MLMultiArray plain({1, hidden, frames}, MLMultiArrayDataType::float32);
    EXPECT_EQ(CanaryManager::makeDecoderContext(plain, 0).encoderMask[0], 1.0);
    EXPECT_EQ(CanaryManager::makeDecoderContext(plain, 0).encoderMask[1], 0.0);
    EXPECT_EQ(CanaryManager::makeDecoderContext(plain, 500).encoderMask[187], 1.0);
}

// At least 188 frames are needed, so 100 are refused while the 250 in the test above pass. 1,000
// hidden values are too few, and the rank has to be 3 even where the last two sizes would do.
TEST(CanaryDecoderContext, AnEncoderOutputTooSmallOrOfAnotherRankIsRefused) {
    struct Case {
        std::vector<std::int64_t> shape;
        const char* shapeText;
    };
    const Case cases[] = {{{1, 1024, 100}, "[1, 1024, 100]"},
                          {{1, 1000, 188}, "[1, 1000, 188]"},
                          {{1024, 188}, "[1024, 188]"},
                          {{1, 1, 1024, 188}, "[1, 1, 1024, 188]"}};
    for (const Case& c : cases) {
        const MLMultiArray encoder(c.shape, MLMultiArrayDataType::float32);
        const std::string text = errorText([&] { CanaryManager::makeDecoderContext(encoder, 188); });
        EXPECT_NE(text.find("ASR processing failed: Canary encoder output `encoder` has shape " + std::string(c.shapeText)),
                  std::string::npos)
            << text;
    }
}

TEST_F(CanaryManagerTest, ModelOutputsTooSmallAreRefusedBeforeReading) {
    canary_oracle::Options shortEncoder;
    shortEncoder.encoderFrames = 100;
    auto canary = manager(shortEncoder);
    EXPECT_NE(errorText([&] { canary->transcribe(std::vector<float>(1000, 0.0f)); }).find("`encoder` has shape [1, 1024, 100]"),
              std::string::npos);

    // A decoder that answers with fewer positions than its input holds.
    auto good = manager();
    // A copy, so that exchanging the decoder leaves the good manager as it was and keeps the
    // working preprocessor and encoder.
    CanaryModels models = good->models();
    using tolvek::ml::testing::arrayFeature;
    tolvek::ml::MLModelDescription description;
    for (const auto& feature : {arrayFeature("input_ids", {1, 16}, MLMultiArrayDataType::int32), arrayFeature("decoder_mask", {1, 16}),
                                arrayFeature("encoder_embeddings", {1, 188, 1024}), arrayFeature("encoder_mask", {1, 188})}) {
        description.inputDescriptionsByName[feature.name] = feature;
        description.inputOrder.push_back(feature.name);
    }
    // The prompt has 10 tokens, so its last one sits at index 9, beyond the 8 positions returned
    // here.
    models.decoder = MLModel::scripted(description, [](const tolvek::ml::MLFeatureProvider&, tolvek::ml::MLState*) {
        return std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>(
            tolvek::ml::MLDictionaryFeatureProvider::of({{"decoder", MLMultiArray({1, 8, 1024}, MLMultiArrayDataType::float32)}}));
    });
    CanaryManager shortDecoder(models, canary_oracle::prompt());
    EXPECT_NE(errorText([&] { shortDecoder.transcribe(std::vector<float>(1000, 0.0f)); }).find("`decoder` has shape [1, 8, 1024]"),
              std::string::npos);

    // A missing output is told apart from one of the wrong shape by a message of its own.
    models.decoder = MLModel::scripted(description, [](const tolvek::ml::MLFeatureProvider&, tolvek::ml::MLState*) {
        return std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>();
    });
    CanaryManager silentDecoder(models, canary_oracle::prompt());
    EXPECT_EQ(errorText([&] { silentDecoder.transcribe(std::vector<float>(1000, 0.0f)); }),
              "ASR processing failed: Canary decoder produced no `decoder`");
}

// Every decoding step reads the decoder's state at the prompt's last position: a manager
// without a prompt is refused before it can read in front of its buffer.
TEST_F(CanaryManagerTest, AnEmptyPromptIsRefused) {
    // Copied out, since the manager made here is gone at the end of the statement.
    const auto models = manager()->models();
    try {
        CanaryManager canary(models, {});
        ADD_FAILURE() << "built without a prompt";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "CanaryManager needs a prompt of at least one token");
    }
    // One token is enough: the chain starts from it.
    CanaryManager single(models, {canary_oracle::prompt().back()});
    EXPECT_EQ(single.transcribe(std::vector<float>(32000, 0.1f)), "Hello world!");
}
