/*
 * Pins down the state these types report right after construction, before any model is loaded: log
 * categories, mel settings, and what counts as absent. No file or download is needed.
 */
#include "speech/TTS/LuxTts/LuxTtsError.h"
#include "speech/TTS/LuxTts/LuxTtsManager.h"
#include "speech/TTS/LuxTts/LuxTtsMelExtractor.h"
#include "speech/TTS/LuxTts/LuxTtsModelStore.h"

#include <gtest/gtest.h>

using namespace kelvane;

TEST(StoredDefaults, LuxTtsTypes) {
    const LuxTtsManager manager(std::nullopt, "gpu");
    EXPECT_EQ(manager.logger().category(), "LuxTtsManager");
    EXPECT_EQ(manager.logger().subsystem(), "com.drevani");
    EXPECT_EQ(manager.store(), nullptr);
    EXPECT_FALSE(manager.isAvailable()); // no synthesizer
    EXPECT_FALSE(manager.hasG2p());

    const LuxTtsMelExtractor extractor;
    EXPECT_EQ(extractor.nFFT(), 1024);
    EXPECT_EQ(extractor.hop(), 256);
    EXPECT_EQ(extractor.nMels(), 100);
    EXPECT_EQ(extractor.sampleRate(), 24000);

    // Without a repository the model accessors throw, but hasVocoder answers false for both 282
    // and 555 frames, so asking about a vocoder needs no try block.
    const LuxTtsModelStore store(std::nullopt, "ane", std::nullopt);
    EXPECT_EQ(store.logger().category(), "LuxTtsModelStore");
    EXPECT_FALSE(store.repoDirectory());
    EXPECT_THROW(store.textEncoder(), LuxTtsError);
    EXPECT_THROW(store.fmDecoder(), LuxTtsError);
    EXPECT_THROW(store.tokenizer(), LuxTtsError);
    EXPECT_FALSE(store.hasVocoder(282));
    EXPECT_FALSE(store.hasVocoder(555));
}
