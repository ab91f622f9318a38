/*
 * Pins the values that default-constructed audio and lexicon objects start with, and the way the
 * resource bundle is located. The expected numbers are written out, so changing a default in the
 * library fails here until the test is changed too. The bundle test builds its own candidate
 * folders first, then asks for the bundle that lies beside the test program.
 */
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "speech/Shared/AudioStream.h"
#include "speech/Shared/DiskBackedAudioSampleSource.h"
#include "speech/Shared/LexiconAssetCache.h"
#include "speech/Shared/ResourceBundle.h"

#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kelvane;

TEST(StoredDefaults, StandardObjectsOfTheSpeechRuntime) {
    const AudioConverter converter;
    EXPECT_EQ(converter.logger().category(), "AudioConverter");
    EXPECT_EQ(converter.logger().subsystem(), "com.drevani");
    EXPECT_FALSE(converter.debug());
    EXPECT_EQ(converter.targetFormat(), *AudioFormat::floatNonInterleaved(16000, 1));

    EXPECT_EQ(AudioSourceFactory().logger().category(), "AudioSourceFactory");
    EXPECT_EQ(DiskBackedAudioSampleSource::floatStride, 4);

    const AudioMelSpectrogram mel;
    EXPECT_EQ(mel.sampleRate(), 16000);
    EXPECT_EQ(mel.nMels(), 128);
    EXPECT_EQ(mel.nFFT(), 512);
    // At 16000 samples a second, a hop of 160 is 10 ms and the window of 400 is 25 ms; the window
    // is shorter than the 512-point FFT.
    EXPECT_EQ(mel.hopLength(), 160);
    EXPECT_EQ(mel.winLength(), 400);
    EXPECT_EQ(mel.preemph(), 0.97f);
    EXPECT_EQ(mel.padTo(), 1);
    EXPECT_EQ(mel.logFloor(), 5.9604645e-8f);
    EXPECT_EQ(mel.logFloorMode(), AudioMelSpectrogram::LogFloorMode::additive);
    EXPECT_FALSE(mel.windowPeriodic());

    LexiconAssetCache cache;
    // The state is only seen inside the callback, so the expectations run there.
    cache.withState([](LexiconAssetCache::State& state) {
        EXPECT_TRUE(state.wordToPhonemes.empty());
        EXPECT_TRUE(state.caseSensitiveWordToPhonemes.empty());
        EXPECT_FALSE(state.isLoaded);
    });
}

TEST(ResourceBundle, FirstCandidateHoldingTheBundleWins) {
    tolvek::testing::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path a = dir.file("a"), b = dir.file("b"), empty = dir.file("empty");
    fs::create_directories(a / "Kelvane_Kelvane.bundle");
    fs::create_directories(b / "Kelvane_Kelvane.bundle");
    fs::create_directories(empty);
    // An absent candidate and a folder without the bundle are both passed over, and `a` wins
    // because it comes before `b`. The next line swaps the two to show that the order decides, not
    // the name.
    EXPECT_EQ(ResourceBundle::find({std::nullopt, empty, a, b}), a / "Kelvane_Kelvane.bundle");
    EXPECT_EQ(ResourceBundle::find({b, a}), b / "Kelvane_Kelvane.bundle");
    EXPECT_FALSE(ResourceBundle::find({empty, std::nullopt}));
    // The build writes the bundle beside the test programs: it is found there, once. (A program
    // without it is tried by the LuxTTS lexicon tests, from a copy in a folder of its own.)
    const fs::path beside = ResourceBundle::module();
    EXPECT_EQ(beside.filename(), "Kelvane_Kelvane.bundle");
    EXPECT_TRUE(fs::is_directory(beside));
    // Equal addresses show that both calls return the same stored object, not a fresh result of a
    // new search.
    EXPECT_EQ(&ResourceBundle::module(), &ResourceBundle::module());
}
