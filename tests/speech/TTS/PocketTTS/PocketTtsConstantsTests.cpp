// The shared vocabulary of the family: constants, language packs, placements and the error.
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

// Pins the family's constants, the names of language packs and placements, and the texts of its
// errors to literal values. The code under test is tables and conversions without shared state, so
// the tests can run in any order. Enumerations are checked in both directions, from value to raw
// string and back, because a raw string that changes would no longer find its pack folder.
TEST(PocketTtsConstants, HoldTheFamilysNumbers) {
    namespace C = PocketTtsConstants;
    EXPECT_EQ(C::audioSampleRate, 24000);
    // At 24000 samples per second a frame of 1920 lasts 80 ms.
    EXPECT_EQ(C::samplesPerFrame, 1920);
    EXPECT_EQ(C::latentDim, 32);
    EXPECT_EQ(C::transformerDim, 1024);
    EXPECT_EQ(C::vocabSize, 4001);
    EXPECT_EQ(C::embeddingDim, 1024);
    EXPECT_EQ(C::numLsdSteps, 8);
    EXPECT_EQ(C::condPrefillMaxTokens, 256);
    EXPECT_EQ(C::temperature, 0.7f); // the float nearest 0.7
    EXPECT_EQ(C::eosThreshold, -4.0f);
    EXPECT_EQ(C::shortTextPadFrames, 3);
    EXPECT_EQ(C::longTextExtraFrames, 1);
    EXPECT_EQ(C::extraFramesAfterDetection, 2);
    EXPECT_EQ(C::shortTextWordThreshold, 5);
    EXPECT_EQ(C::maxTokensPerChunk, 50);
    EXPECT_EQ(C::kvCacheMaxLen, 512);
    EXPECT_EQ(C::defaultVoice, "alba");
    EXPECT_EQ(C::voicePromptLength, 125);
    EXPECT_EQ(C::defaultModelsSubdirectory, "Models");
}

TEST(PocketTtsLanguage, TableOfPacksFoldersAndLayers) {
    struct Row {
        PocketTtsLanguage language;
        const char* raw;
        int layers;
    };
    const Row rows[] = {
        {PocketTtsLanguage::english, "english", 6},       {PocketTtsLanguage::french24L, "french_24l", 24},
        {PocketTtsLanguage::german, "german", 6},         {PocketTtsLanguage::german24L, "german_24l", 24},
        {PocketTtsLanguage::italian, "italian", 6},       {PocketTtsLanguage::italian24L, "italian_24l", 24},
        {PocketTtsLanguage::portuguese, "portuguese", 6}, {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
        {PocketTtsLanguage::spanish, "spanish", 6},       {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
    };
    // Stops before the loop indexes both tables together. A language added to allCases without a
    // row here fails at this point.
    ASSERT_EQ(PocketTtsLanguages::allCases.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].raw);
        // The order of allCases is part of what is checked, not just its contents.
        EXPECT_EQ(PocketTtsLanguages::allCases[i], rows[i].language);
        EXPECT_EQ(rawValue(rows[i].language), rows[i].raw);
        EXPECT_EQ(pocketTtsLanguage(rows[i].raw), rows[i].language);
        EXPECT_EQ(repoSubdirectory(rows[i].language), std::string("v2.1/") + rows[i].raw);
        EXPECT_EQ(transformerLayers(rows[i].language), rows[i].layers);
    }
    // Parsing wants the exact raw string, with no folding of case and no trimming. Plain "french"
    // is refused because the French pack in the table is the 24-layer one.
    for (const char* unknown : {"french", "English", " english", "spanish_24L", ""})
        EXPECT_EQ(pocketTtsLanguage(unknown), std::nullopt) << unknown;
}

TEST(PocketTtsModelPlacement, RawValuesRoundTripAndNothingElseParses) {
    for (auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState})
        EXPECT_EQ(pocketTtsModelPlacement(rawValue(placement)), placement);
    // The raw value has a hyphen, so it is not the enumerator's name, which the next line shows is
    // refused.
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::aneState), "ane-state");
    EXPECT_EQ(pocketTtsModelPlacement("aneState"), std::nullopt);
    EXPECT_EQ(pocketTtsModelPlacement("GPU"), std::nullopt);
}

TEST(PocketTTSError, DescribesEachCaseAndKeepsTheBareText) {
    EXPECT_STREQ(PocketTTSError::downloadFailed("x").what(), "Download failed: x");
    EXPECT_STREQ(PocketTTSError::corruptedModel("x").what(), "Model x is corrupted");
    EXPECT_STREQ(PocketTTSError::modelNotFound("x").what(), "Model x not found");
    // The prefix is added for what() alone; payload() must return the text as it was passed in, so
    // callers need not cut it out of the message.
    const PocketTTSError error = PocketTTSError::processingFailed("x");
    EXPECT_STREQ(error.what(), "Processing failed: x");
    EXPECT_EQ(error.payload(), "x");
    EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
}

} // namespace
} // namespace kelvane
