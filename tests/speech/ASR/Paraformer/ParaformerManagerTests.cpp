/*
 * Runs the whole recognizer on generated models, from samples to text or timestamped segments.
 * Each loaded model is wrapped in a recorder before the manager gets it, so a test can count
 * calls, read the last inputs and shorten an output. The audio is made of scripted frames, which
 * makes the expected text, padding and token counts computable by hand. Limits and refusals are
 * checked together with the stage at which they stop the work.
 */
#include "speech/ASR/Paraformer/ParaformerManager.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "platform/media/MediaError.h"
#include "platform/media/WavFile.h"

#include "ParaformerFixtures.h"
#include "VadTestSupport.h"
#include "tests/speech/ASR/Shared/support/FramePreprocessor.h"
#include "tests/speech/ASR/Shared/support/RecordingModel.h"
#include "tests/speech/ASR/Shared/support/RecognizerChecks.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;
using paraformer_fixture::audioOfTokens;
using paraformer_fixture::frame;
using tolvek::ml::MLMultiArray;

namespace {

// Every test gets its own folder, recorders and manager, so call counts start at zero.
class ParaformerManagerTest : public ::testing::Test {
protected:
    // The models are loaded once from disk and then rebuilt into a second ParaformerModels that
    // holds the recorders' models; the vocabulary is passed on as loaded.
    void SetUp() override {
        const fs::path folder = fs::path(dir.path()) / "paraformer-large-zh";
        paraformer_fixture::writeModelFolder(folder);
        const ParaformerModels loaded = ParaformerModels::load(folder, ParaformerPrecision::fp16);
        preprocessor = std::make_unique<RecordingModel>(loaded.preprocessor);
        encoder = std::make_unique<RecordingModel>(loaded.encoder);
        cifAlphas = std::make_unique<RecordingModel>(loaded.cifAlphas);
        decoder = std::make_unique<RecordingModel>(loaded.decoder);
        manager = std::make_unique<ParaformerManager>(
            ParaformerModels{preprocessor->model(), encoder->model(), cifAlphas->model(), decoder->model(), loaded.vocabulary});
    }

    static std::int32_t scalar(const MLMultiArray& array) { return static_cast<std::int32_t>(array.at({0})); }

    // Members are destroyed in reverse order: the manager goes first, then the recorders, and the
    // folder with the bundles last.
    tolvek::testing::TempDir dir;
    std::unique_ptr<RecordingModel> preprocessor, encoder, cifAlphas, decoder;
    std::unique_ptr<ParaformerManager> manager;
};

} // namespace

TEST_F(ParaformerManagerTest, TranscriptsOfScriptedFires) {
    struct Case {
        const char* label;
        std::vector<int> ids;
        const char* text;
    };
    // The ids index vocabularyPieces(). 10 is a lone word mark and 11 an empty piece, so {10, 3,
    // 11} leaves only "你" after trimming. 21 and 23 lie inside the 24 logits but beyond the 20
    // pieces.
    const Case cases[] = {
        {"characters join without spaces", {3, 4, 5, 6}, "你好世界"},
        {"word marks become single spaces; the continuation marker stays", {7, 8, 9, 12}, "hello wor@@ld ok"},
        {"ids 0 to 2 leave no trace", {0, 3, 1, 4, 2}, "你好"},
        {"ids without a piece leave no trace", {21, 3, 23, 4}, "你好"},
        {"a leading word mark is trimmed", {10, 3, 11}, "你"},
    };
    for (const Case& c : cases) EXPECT_EQ(manager->transcribe(audioOfTokens(c.ids)), c.text) << c.label;
    EXPECT_EQ(decoder->callCount(), std::size(cases)) << "one decoder call per transcription";
}

TEST_F(ParaformerManagerTest, AtMost128TokensAreDecoded) {
    // 150 frames of alpha 1 fire 150 tokens, 22 more than the decoder's 128 rows; the surplus is
    // dropped without an error.
    const std::string text = manager->transcribe(audioOfTokens(std::vector<int>(150, 3)));
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += "你";
    EXPECT_EQ(text, expected);
    // "tn" carries the capped count, not the 150 that fired.
    EXPECT_EQ(scalar(decoder->lastInput("tn")), 128);
    EXPECT_FALSE(zeroFrom(decoder->lastInput("ac"), 127)) << "the 128th embedding is filled";
}

TEST_F(ParaformerManagerTest, InputsArePaddedToTheBucketAndTheDecoderShapes) {
    // 200 frames need the 256 bucket in the encoder, while the decoder's "enc" has a fixed 512
    // rows, so the two are padded to different lengths. All 200 fire, of which 128 are decoded.
    std::vector<int> ids(200, 4);
    // size() counts bytes, hence the factor for a character of several bytes.
    EXPECT_EQ(manager->transcribe(audioOfTokens(ids)).size(), 128u * std::string("好").size());
    const MLMultiArray speech = encoder->lastInput("speech");
    EXPECT_EQ(speech.shape(), (std::vector<std::int64_t>{1, 256, 560}));
    // Value 5 is 1 + id 4; frame 199 is the last real one, and padding starts at 200.
    EXPECT_EQ(speech.at({0, 199, 5}), 1.0) << "frame 199 votes for id 4";
    EXPECT_TRUE(zeroFrom(speech, 200));
    EXPECT_EQ(scalar(encoder->lastInput("speech_lengths")), 200);
    const MLMultiArray enc = decoder->lastInput("enc");
    EXPECT_EQ(enc.shape(), (std::vector<std::int64_t>{1, 512, 512}));
    // Value 0 is the alpha of 1.0, which shows that the encoder's last valid row reaches the
    // decoder.
    EXPECT_EQ(enc.at({0, 199, 0}), 1.0);
    EXPECT_TRUE(zeroFrom(enc, 200));
    EXPECT_EQ(scalar(decoder->lastInput("elen")), 200);
    EXPECT_EQ(decoder->lastInput("ac").shape(), (std::vector<std::int64_t>{1, 128, 512}));

    // Samples reach the preprocessor scaled to 16-bit full scale.
    EXPECT_EQ(preprocessor->lastInput("waveform").at({0, 0}), 32768.0);
    // Exactly 512 frames fill the largest bucket the decoder can take.
    EXPECT_NO_THROW(manager->transcribe(audioOfTokens(std::vector<int>(512, 3))));
    EXPECT_EQ(encoder->lastInput("speech").shape()[1], 512);
    // The same manager goes back to the smallest bucket after the largest, so no width is carried
    // over between calls.
    EXPECT_NO_THROW(manager->transcribe(audioOfTokens({3})));
    EXPECT_EQ(encoder->lastInput("speech").shape()[1], 128);
}

TEST_F(ParaformerManagerTest, AudioBeyond512FramesIsRefusedNotCut) {
    MessageLog log;
    // 513 frames would select the 1024 bucket, but the decoder takes at most 512 rows. Both entry
    // points refuse with the actual frame count in the message.
    const ASRError error = asrErrorOf([&] { manager->transcribe(audioOfTokens(std::vector<int>(513, 3))); });
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    EXPECT_EQ(error.message(), "audio too long: 513 feature frames; Paraformer accepts at most 512 (about 30 s)");
    EXPECT_EQ(asrErrorOf([&] { manager->transcribeWithTimestamps(audioOfTokens(std::vector<int>(600, 3))); }).message(),
              "audio too long: 600 feature frames; Paraformer accepts at most 512 (about 30 s)");
    // Neither refused call got as far as the encoder.
    EXPECT_EQ(encoder->callCount(), 0u);
}

TEST_F(ParaformerManagerTest, EmptyAudioIsRefusedBeforeAnyModelRuns) {
    // The vector type is spelled out because transcribe also accepts a path, and a bare {} would
    // fit both.
    EXPECT_EQ(asrErrorOf([&] { manager->transcribe(std::vector<float>{}); }).errorCase(), ASRError::Case::invalidAudioData);
    EXPECT_EQ(asrErrorOf([&] { manager->transcribeWithTimestamps(std::vector<float>{}); }).errorCase(),
              ASRError::Case::invalidAudioData);
    EXPECT_EQ(preprocessor->callCount(), 0u);
}

TEST_F(ParaformerManagerTest, NoFireMeansNoDecoderCall) {
    // 0.3 + 0.2 + the tail's 0.45 stays below the threshold.
    const std::vector<float> audio = framesAsAudio({frame(0.3f, 3), frame(0.2f, 4)});
    // Silence is a normal result, an empty text or an empty list, and not an error.
    EXPECT_EQ(manager->transcribe(audio), "");
    EXPECT_TRUE(manager->transcribeWithTimestamps(audio).empty());
    // Checked before the last call below, which does reach the decoder.
    EXPECT_EQ(decoder->callCount(), 0u);
    // With 0.6 left the tail fires one token.
    EXPECT_EQ(manager->transcribe(framesAsAudio({frame(0.3f, 3), frame(0.3f, 3)})), "你");
}

TEST_F(ParaformerManagerTest, ShortModelOutputsAreRefused) {
    // Ten frames, ten tokens.
    const std::vector<float> audio = audioOfTokens(std::vector<int>(10, 3));
    struct Case {
        RecordingModel* model;
        const char* output;
        std::int64_t keep;
        const char* message;
    };
    // Each output is cut to nine rows where ten frames or ten tokens need ten. The padded length
    // of 128 is not what counts: nine is refused because it no longer covers the valid part.
    const Case cases[] = {
        {encoder.get(), "enc_out", 9, "Paraformer encoder output `enc_out` has shape [1, 9, 512]"},
        {cifAlphas.get(), "alphas", 9, "Paraformer CifAlphas output `alphas` has shape [1, 9]"},
        {decoder.get(), "logits", 9, "Paraformer decoder output `logits` has shape [1, 9, 24]"},
    };
    for (const Case& c : cases) {
        c.model->shorten(c.output, c.keep);
        const ASRError error = asrErrorOf([&] { manager->transcribe(audio); });
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed) << c.output;
        // rfind from position 0 tests for a prefix, so the message may go on after the shape.
        EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << error.message();
        // Restores the full output; otherwise the next case would stop at this model and never
        // reach its own.
        c.model->shorten({}, -1);
    }
    EXPECT_EQ(manager->transcribe(audio), "你你你你你你你你你你") << "the manager stays usable";
}

TEST_F(ParaformerManagerTest, TimestampedSegmentsMergePieces) {
    // "wor@@" and "ld" merge into "world" and id 0 yields nothing, so five tokens give three
    // segments. Plain transcribe, in contrast, keeps the "@@".
    const std::vector<float> audio = audioOfTokens({7, 8, 9, 0, 3});
    const std::vector<TimestampedSegment> segments = manager->transcribeWithTimestamps(audio);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].text, "hello");
    EXPECT_EQ(segments[1].text, "world");
    EXPECT_EQ(segments[2].text, "你");
    const double duration = static_cast<double>(audio.size()) / 16000.0;
    // Only order and range are fixed, not exact times: starts never go backwards, and no segment
    // ends after the audio.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_GE(segments[i].startTime, i ? segments[i - 1].startTime : 0.0);
        EXPECT_LE(segments[i].startTime, segments[i].endTime);
        EXPECT_LE(segments[i].endTime, duration);
    }
}

TEST_F(ParaformerManagerTest, AFileIsConvertedFirst) {
    const std::string path = (fs::path(dir.path()) / "speech.wav").string();
    {
        // The writer is finished and destroyed at the end of this block, before the file is read.
        const std::vector<float> audio = audioOfTokens({3, 4});
        // Float samples at 16000 Hz, mono, keep the alphas and votes that the samples encode.
        tolvek::media::WavWriter writer(path, {16000, 1, tolvek::media::WavSampleFormat::float32});
        writer.write(audio.data(), audio.size());
        writer.finish();
    }
    EXPECT_EQ(manager->transcribe(fs::path(path)), "你好");
    EXPECT_EQ(manager->transcribeWithTimestamps(fs::path(path)).size(), 2u);
    // A file that cannot be opened surfaces as the media layer's own error, not as an ASRError.
    EXPECT_THROW(manager->transcribe(fs::path(dir.path()) / "missing.wav"), tolvek::media::MediaError);
}
