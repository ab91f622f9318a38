// Voice cloning through a generated Mimi encoder whose conditioning rows are the recording's
// samples, so every row can be checked; raw voice files; the store's speaker projection.
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsManager.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
namespace Cloner = PocketTtsVoiceCloner;
using namespace testing::pockettts;

// Values exact in float16: k / 256 folded into [-1, 1).
std::vector<float> recording(std::size_t count) {
    std::vector<float> samples(count);
    // Steps of 1/256: sample 0 is -1, sample 256 is 0 and sample 511 is 255/256, then the pattern
    // repeats. The cast to int comes before the subtraction, which would wrap around in the
    // unsigned type.
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(static_cast<int>(i % 512) - 256) / 256.0f;
    return samples;
}

// Runs a call that must fail and returns the error's text for the caller to compare. An exception
// of another type is not caught and fails the test by itself.
std::string processingMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
        return error.payload();
    }
    // The failure is recorded without stopping, and the empty string lets the caller's own check
    // run on.
    ADD_FAILURE() << "no error";
    return {};
}

class PocketTtsVoiceCloning : public ::testing::Test {
protected:
    // Writes the bundle once per precision and test directory, but loads a new model on each call.
    // In *encoder(false) the returned pointer lives until the end of the full expression, so the
    // model outlasts the call it is passed to.
    std::shared_ptr<tolvek::ml::MLModel> encoder(bool half) {
        const fs::path bundle = fs::path(dir.path()) / (half ? "half.mlmodelc" : "full.mlmodelc");
        if (!fs::exists(bundle)) writeMimiEncoder(bundle, half);
        return tolvek::ml::MLModel::load(bundle);
    }
    tolvek::testing::TempDir dir;
};

TEST_F(PocketTtsVoiceCloning, RowsComeFromTheEncoderInEitherPrecisionAndLayout) {
    const auto samples = recording(36000); // 1.5 s
    const auto f32 = Cloner::cloneVoice(samples, *encoder(false), std::nullopt);
    const auto f16 = Cloner::cloneVoice(samples, *encoder(true), std::nullopt);
    // At 12.5 rows a second, 1.5 s gives 18.75, rounded up to 19.
    EXPECT_EQ(f32.promptLength, 19);
    // Has to stop the test on failure, since the comparison below reads 19 * 1024 values through
    // iterators.
    ASSERT_EQ(f32.audioPrompt.size(), 19u * 1024u);
    EXPECT_EQ(f32.audioPrompt, f16.audioPrompt) << "padded float16 rows read as the float32 ones";
    EXPECT_EQ(std::vector<float>(f32.audioPrompt.begin(), f32.audioPrompt.begin() + 1024 * 19),
              std::vector<float>(samples.begin(), samples.begin() + 1024 * 19));
    EXPECT_FALSE(f32.cacheSnapshot);

    // 20 s would give 250 rows; the prompt stops at 125, the same limit loadVoice enforces.
    EXPECT_EQ(Cloner::cloneVoice(recording(24000 * 20), *encoder(false), std::nullopt).promptLength, 125);
    // Exactly one second is accepted: 12.5 rows, rounded up to 13.
    EXPECT_EQ(Cloner::cloneVoice(recording(24000), *encoder(false), std::nullopt).promptLength, 13);
    // One sample short of a second is refused. The message rounds 0.99996 s to one decimal, which
    // is why it shows 1.0s against a minimum of 1.0s.
    EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(recording(23999), *encoder(false), std::nullopt); }),
              "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
}

TEST_F(PocketTtsVoiceCloning, ReprojectionMapsRowsThroughTheLatentSpace) {
    // encoder row -> its first 32 values -> a row holding them twice over (d and d + 32).
    Cloner::SpeakerProjection projection{std::vector<float>(32768, 0.0f), std::vector<float>(32768, 0.0f)};
    // Both matrices hold 1024 rows of 32, with entry (d, k) at d * 32 + k. For k = 5, index 165
    // links value 5 to latent 5 and back, and index 37 * 32 + 5 = 1189 also writes it, doubled, to
    // output 37.
    for (int k = 0; k < 32; ++k) {
        projection.encoderRecoverPinv[static_cast<std::size_t>(k * 32 + k)] = 1.0f;
        projection.targetProj[static_cast<std::size_t>(k * 32 + k)] = 1.0f;
        projection.targetProj[static_cast<std::size_t>((k + 32) * 32 + k)] = 2.0f;
    }
    const auto samples = recording(36000);
    const auto plain = Cloner::cloneVoice(samples, *encoder(false), std::nullopt);
    const auto projected = Cloner::cloneVoice(samples, *encoder(false), projection);
    ASSERT_EQ(projected.audioPrompt.size(), plain.audioPrompt.size());
    // The first, a middle and the last row, with positions on both sides of the edges at 32 and
    // 64.
    for (int f : {0, 7, 18})
        for (int d : {0, 5, 31, 32, 40, 63, 64, 1023}) {
            const float source = plain.audioPrompt[static_cast<std::size_t>(f * 1024 + (d % 32))];
            // For example, output 40 is twice source value 8, and from 64 on no matrix entry
            // contributes.
            const float expected = d < 32 ? source : d < 64 ? 2.0f * source : 0.0f;
            EXPECT_FLOAT_EQ(projected.audioPrompt[static_cast<std::size_t>(f * 1024 + d)], expected) << f << " " << d;
        }
    // No rows is a valid input and gives an empty prompt, not an error.
    EXPECT_TRUE(Cloner::reproject({}, 0, projection).empty());
    // Two rows need 2048 values; 1024 are refused.
    EXPECT_FALSE(processingMessage([&] { Cloner::reproject(std::vector<float>(2 * 512), 2, projection); }).empty());
    // The row passed below has the right size, so the refusal comes from the matrix: 100 values
    // where 32768 are needed.
    Cloner::SpeakerProjection small{std::vector<float>(100), projection.targetProj};
    EXPECT_FALSE(processingMessage([&] { Cloner::reproject(std::vector<float>(1024), 1, small); }).empty());
}

TEST_F(PocketTtsVoiceCloning, VoiceFilesRoundTripAndRefuseWrongSizes) {
    const auto voice = Cloner::cloneVoice(recording(36000), *encoder(false), std::nullopt);
    const fs::path file = fs::path(dir.path()) / "voice.bin";
    // Saving must replace an existing file, and the size check below shows that nothing of it is
    // left over.
    writeBytes(file, "old");
    Cloner::saveVoice(voice, file);
    // 19 rows * 1024 values * 4 bytes, with no header.
    EXPECT_EQ(fs::file_size(file), 77824u);
    // Only the owner may read or write a saved voice.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto loaded = Cloner::loadVoice(file);
    EXPECT_EQ(loaded.promptLength, 19);
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);

    // Size is counted in whole floats: 4099 / 4 gives 1024, one row, and the 3 spare bytes are
    // ignored. One byte more makes 1025 floats, which no longer divide into rows.
    writeBytes(file, std::string(4099, '\0'));
    EXPECT_EQ(Cloner::loadVoice(file).promptLength, 1);
    writeBytes(file, std::string(4100, '\0'));
    EXPECT_EQ(processingMessage([&] { Cloner::loadVoice(file); }),
              "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)");
    // 126 * 4096 bytes: whole rows, so the size check passes and the row limit is what refuses it.
    writeBytes(file, std::string(516096, '\0'));
    EXPECT_EQ(processingMessage([&] { Cloner::loadVoice(file); }), "Voice file too large: 126 frames (max 125)");
}

TEST_F(PocketTtsVoiceCloning, RecordingsAreReadAt24kHz) {
    const auto samples = recording(36000);
    const auto wav = AudioWAV::data(samples, 24000, false);
    const fs::path file = fs::path(dir.path()) / "voice.wav";
    writeBytes(file, std::string(wav.begin(), wav.end()));
    const auto voice = Cloner::cloneVoice(file, *encoder(false), std::nullopt);
    EXPECT_EQ(voice.promptLength, 19);
    // Sample 300 is 44 / 256 = 0.171875; the tolerance leaves room for rounding on the way through
    // the WAV file.
    EXPECT_NEAR(voice.audioPrompt[300], samples[300], 1e-3f);
    writeBytes(file, "");
    // rfind from position 0 can only match at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(processingMessage([&] { Cloner::loadAudio(file); }).rfind("Failed to load audio file: ", 0), 0u);
}

// The manager clones through the store's encoder; a projection file of the wrong size is
// ignored with a warning.
TEST_F(PocketTtsVoiceCloning, ManagerClonesWithTheStoresEncoderAndProjection) {
    // The manager gets the directory above Models and finds the repository beneath it.
    const fs::path repository = fs::path(dir.path()) / "Models/pocket-tts";
    writePack(repository / "v2.1/english", "gpu");
    writeMimiEncoder(repository / "mimi_encoderv2.mlmodelc");
    PocketTtsManager manager("alba", PocketTtsLanguage::english, fs::path(dir.path()), PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu);
    EXPECT_FALSE(manager.isVoiceCloningAvailable()) << "the pack folder is not known before loading";
    manager.initialize();
    EXPECT_TRUE(manager.isVoiceCloningAvailable());

    std::mutex mutex;
    std::vector<std::string> warnings;
    // The observer holds references to the local mutex and list, so it must be removed before they
    // go out of scope. The lock covers messages logged from other threads.
    AppLogger::setMessageObserver([&](AppLogger::Level level, const std::string&, std::string_view message) {
        std::lock_guard lock(mutex);
        if (level == AppLogger::Level::warning) warnings.emplace_back(message);
    });
    // A valid matrix file is 32768 floats, 131072 bytes. This one is complete, while the second is
    // one float short, so the pair cannot be used.
    writeBytes(repository / "encoder_recover_pinv.bin", std::string(131072, '\0'));
    writeBytes(repository / "v2.1/english/constants_bin/speaker_proj_weight.bin", std::string(131068, '\0'));
    const auto plain = manager.cloneVoice(recording(36000));
    // Falling back must equal cloning with no projection at all.
    EXPECT_EQ(plain.audioPrompt, Cloner::cloneVoice(recording(36000), *encoder(false), std::nullopt).audioPrompt);
    // The manager is not initialised again: the files are read when cloning, so the corrected size
    // takes effect on the next call.
    writeBytes(repository / "v2.1/english/constants_bin/speaker_proj_weight.bin", std::string(131072, '\0'));
    const auto projected = manager.cloneVoice(recording(36000));
    // Removed before the assertion below, which can leave the test early.
    AppLogger::setMessageObserver({});
    EXPECT_EQ(projected.audioPrompt, std::vector<float>(19 * 1024, 0.0f)) << "zero matrices project to zero";
    // One warning for two clones: the complete file raised none, and neither did the second call.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "PocketTTS projection file speaker_proj_weight.bin has 131068 bytes, expected 131072; ignoring.");

    const fs::path file = fs::path(dir.path()) / "clone.bin";
    manager.saveClonedVoice(plain, file);
    EXPECT_EQ(manager.loadClonedVoice(file).audioPrompt, plain.audioPrompt);
}

} // namespace
} // namespace kelvane
