/*
 * Checks the path from audio samples to transcript: bucket choice, padding, the two query inputs,
 * collapsing of ids, tag removal and the refusal of input or output that does not fit. The static
 * helpers are tested alone; the other tests run a manager on generated models wrapped in
 * recorders, which show what each model received and how often it ran. Since the models are
 * shared, a recorder's last input belongs to whichever manager ran last in that test.
 */
#include "speech/ASR/SenseVoice/SenseVoiceManager.h"
#include "speech/ASR/Parakeet/ASRError.h"

#include "SenseVoiceFixtures.h"
#include "tests/speech/ASR/Shared/support/RecordingModel.h"
#include "tests/support/Subprocess.h"
#include "tests/speech/ASR/Shared/support/RecognizerChecks.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;
using sensevoice_fixture::audioOfFrames;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

class SenseVoiceManagerTest : public ::testing::Test {
protected:
    // The models are loaded from disk first and then wrapped, and the set handed to the managers
    // is rebuilt from the wrappers. Passing on the loaded set directly would bypass the recorders,
    // so call counts and last inputs would stay empty.
    void SetUp() override {
        const fs::path folder = fs::path(dir.path()) / "sensevoice-small";
        sensevoice_fixture::writeModelFolder(folder);
        const SenseVoiceModels loaded = SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16);
        preprocessor = std::make_unique<RecordingModel>(loaded.preprocessor);
        encoder = std::make_unique<RecordingModel>(loaded.encoder);
        models = SenseVoiceModels{preprocessor->model(), encoder->model(), loaded.vocabulary};
    }
    SenseVoiceManager manager(std::int32_t language = 0, std::int32_t textNorm = 15) const { return {models, language, textNorm}; }

    // Members are destroyed in reverse order, so the models and recorders are gone before the
    // directory holding their files is removed.
    tolvek::testing::TempDir dir;
    std::unique_ptr<RecordingModel> preprocessor, encoder;
    SenseVoiceModels models;
};

} // namespace

TEST(SenseVoiceConfigTest, BucketsAndPrecisions) {
    // The smallest bucket that holds the frames wins: 128 still fits 128, while 129 moves to 256.
    // Above the largest bucket the answer stays 1800, so pickBucket alone does not reveal that
    // audio is too long.
    const std::pair<int, int> cases[] = {{0, 128},     {100, 128},   {128, 128},   {129, 256},
                                         {1024, 1024}, {1025, 1800}, {1500, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : cases) EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
    for (const SenseVoiceEncoderPrecision precision : allSenseVoiceEncoderPrecisions)
        EXPECT_EQ(senseVoiceEncoderPrecision(rawValue(precision)), precision);
    EXPECT_EQ(rawValue(SenseVoiceEncoderPrecision::int8), "int8");
    for (const char* other : {"FP16", "fp64", "", " int8"}) EXPECT_FALSE(senseVoiceEncoderPrecision(other).has_value()) << other;
}

TEST(SenseVoiceDecodingTest, CollapseAndTagRemoval) {
    // Repeats merge before blanks (id 0) are dropped: 5, 5 becomes one 5, the blank keeps the next
    // 5 apart, and 7, 7 becomes one 7. Dropping blanks first would merge all three 5s.
    EXPECT_EQ(SenseVoiceManager::collapse({0, 5, 5, 0, 5, 7, 7}), (std::vector<int>{5, 5, 7}));
    EXPECT_EQ(SenseVoiceManager::collapse({}), std::vector<int>{});
    EXPECT_EQ(SenseVoiceManager::collapse({0, 0}), std::vector<int>{});
    // A tag runs from "<|" to "|>" with no bar between them; it may be empty. Text without a
    // matching close is left as it is.
    const std::pair<const char*, const char*> tags[] = {
        {"<|zh|><|NEUTRAL|> hello world", " hello world"},
        {"a<||>b", "ab"},
        {"open <| stays", "open <| stays"},
        {"<|a|b|>", "<|a|b|>"},
        {"x<|en|>y<|", "xy<|"},
    };
    for (const auto& [text, expected] : tags) EXPECT_EQ(SenseVoiceManager::removeTags(text), expected) << text;
}

TEST_F(SenseVoiceManagerTest, TranscriptsCarryTheQueriesAndLoseTheirTags) {
    struct Case {
        const char* label;
        std::vector<int> frames;
        const char* text;
    };
    // The fixture's first two output frames read back the queries as "▁lang<k>" and
    // "▁norm<k>"; characters follow them without a space.
    const Case cases[] = {
        {"tags removed", {1, 3, 10, 11}, "lang0 norm15 hello world"},
        {"repeats across a blank kept, adjacent ones merged", {-1, 12, 12, -1, 12, 13, 13}, "lang0 norm15你你好"},
        {"an unclosed tag stays", {12, 14, 13}, "lang0 norm15你<|好"},
        {"a tag holding a bar stays", {14, 15, 16}, "lang0 norm15<|a|b|>"},
        {"ids without a piece leave no trace", {25, 12}, "lang0 norm15你"},
    };
    // In the first case the ids are 32, 63, 0, 0, 1, 3, 10, 11. The blanks vanish, 1 and 3 become
    // tags that are removed, "▁" turns into a space and the leading space is trimmed. In the last
    // case id 25 has no vocabulary entry and adds nothing.
    SenseVoiceManager recognizer = manager();
    for (const Case& c : cases) EXPECT_EQ(recognizer.transcribe(audioOfFrames(c.frames)), c.text) << c.label;
    // This has to be the last transcription before the checks below, which read the inputs of the
    // latest call. Id 17 puts a sample of 1.0 at index 17, hence 32768 after scaling.
    EXPECT_EQ(manager(3, 14).transcribe(audioOfFrames({17})), "lang3 norm14 ok");
    EXPECT_EQ(encoder->lastInput("language").at({0}), 3.0);
    EXPECT_EQ(encoder->lastInput("textnorm").at({0}), 14.0);
    EXPECT_EQ(preprocessor->lastInput("waveform").at({0, 17}), 32768.0) << "samples scaled to 16-bit full scale";
}

TEST_F(SenseVoiceManagerTest, FramesArePaddedToTheirBucket) {
    // 100 frames go into the 128 bucket, so 28 rows of zeros follow, yet the length passed on must
    // be 100 and not 128.
    std::vector<int> frames(100, 12);
    manager().transcribe(audioOfFrames(frames));
    const MLMultiArray speech = encoder->lastInput("speech");
    EXPECT_EQ(speech.shape(), (std::vector<std::int64_t>{1, 128, 560}));
    EXPECT_EQ(speech.at({0, 99, 12}), 1.0);
    EXPECT_TRUE(zeroFrom(speech, 100));
    EXPECT_EQ(encoder->lastInput("speech_lengths").at({0}), 100.0);

    manager().transcribe(audioOfFrames(std::vector<int>(1500, 12)));
    EXPECT_EQ(encoder->lastInput("speech").shape()[1], 1800);
    EXPECT_TRUE(zeroFrom(encoder->lastInput("speech"), 1500));
    // A full bucket is the upper limit that is still accepted; its 1800 equal frames collapse into
    // one character.
    EXPECT_EQ(manager().transcribe(audioOfFrames(std::vector<int>(1800, 13))), "lang0 norm15好");
    EXPECT_EQ(encoder->lastInput("speech_lengths").at({0}), 1800.0);
}

TEST_F(SenseVoiceManagerTest, DecodingStopsAfterTheSpeechAndQueryFrames) {
    // Frames 0 ... 7 alternate ids 12 and 13; only the first validFrames count.
    MLMultiArray logits({1, 8, sensevoice_fixture::logitWidth}, MLMultiArrayDataType::float32);
    // Neighbouring frames differ, so nothing merges and the number of characters equals the number
    // of frames read.
    for (std::int64_t t = 0; t < 8; ++t) logits.set({0, t, t % 2 ? 13 : 12}, 1.0);
    const SenseVoiceManager recognizer = manager();
    EXPECT_EQ(recognizer.decode(logits, 3), "你好你");
    EXPECT_EQ(recognizer.decode(logits, 100), "你好你好你好你好") << "no more frames than the output holds";
    EXPECT_EQ(recognizer.decode(logits, 0), "");
}

TEST_F(SenseVoiceManagerTest, AudioBeyond1800FramesIsRefusedNotCut) {
    // The largest bucket would hold just the first 1800 of these frames. The error must come
    // before the encoder runs, or the end of the speech would be lost silently.
    const ASRError error = asrErrorOf([&] { manager().transcribe(audioOfFrames(std::vector<int>(2000, 12))); });
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    EXPECT_EQ(error.message(), "audio too long: 2000 feature frames; SenseVoice accepts at most 1800 (about 108 s)");
    EXPECT_EQ(encoder->callCount(), 0u);
}

TEST_F(SenseVoiceManagerTest, EmptyAudioIsRefusedBeforeAnyModelRuns) {
    EXPECT_EQ(asrErrorOf([&] { manager().transcribe(std::vector<float>{}); }).errorCase(), ASRError::Case::invalidAudioData);
    EXPECT_EQ(preprocessor->callCount(), 0u);
}

TEST_F(SenseVoiceManagerTest, AShortCtcOutputIsRefused) {
    encoder->shorten("ctc_logits", 3);
    const ASRError error = asrErrorOf([&] { manager().transcribe(audioOfFrames({12, 13})); });
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    // With a start position of 0, rfind can match at the beginning only, so this tests a prefix.
    // Two speech frames and four leading frames need 6 output frames, and 3 are there.
    EXPECT_EQ(error.message().rfind("SenseVoice encoder output `ctc_logits` has shape [1, 3, 64]", 0), 0u) << error.message();
    // When the speech and query frames exceed the bucket, no more than the bucket is asked for.
    encoder->shorten("ctc_logits", 128);
    // 126 + 4 = 130 frames exceed the bucket of 128, so an output of 128 frames is enough.
    EXPECT_EQ(manager().transcribe(audioOfFrames(std::vector<int>(126, 12))), "lang0 norm15你");
    encoder->shorten({}, -1);
    EXPECT_EQ(manager().transcribe(audioOfFrames({12, 13})), "lang0 norm15你好");
}
