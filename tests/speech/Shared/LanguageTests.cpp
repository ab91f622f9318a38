/*
 * Checks the language codes with their scripts, and the sample arithmetic of ASRConstants.
 */
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/Language.h"

#include <gtest/gtest.h>

using namespace kelvane;

TEST(Language, CodesRoundTripAndOnlyLowerCaseCodesParse) {
    // Also fails if two languages share a code, since the lookup can return only one of them.
    for (Language language : LanguageInfo::allCases) {
        EXPECT_EQ(LanguageInfo::fromRawValue(LanguageInfo::rawValue(language)), language);
    }
    EXPECT_EQ(LanguageInfo::fromRawValue("en"), Language::english);
    EXPECT_EQ(LanguageInfo::fromRawValue("el"), Language::greek);
    EXPECT_FALSE(LanguageInfo::fromRawValue("EN"));
    EXPECT_FALSE(LanguageInfo::fromRawValue(""));
    EXPECT_FALSE(LanguageInfo::fromRawValue("zh"));
    EXPECT_EQ(LanguageInfo::script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(LanguageInfo::script(Language::bosnian), Script::latin);
    EXPECT_EQ(LanguageInfo::script(Language::greek), Script::greek);
    EXPECT_EQ(LanguageInfo::allCases.front(), Language::english);
    EXPECT_EQ(LanguageInfo::allCases.back(), Language::greek);
}

TEST(ASRConstants, Helpers) {
    // A frame covers 1280 samples and a started frame counts in full, so 1281 samples give 2.
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(1281), 2);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(1280), 1);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(0), 0);
    // The minimum is 0.3 seconds of audio: 16000 * 0.3 = 4800.
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
    // The UTF-8 bytes of U+2581.
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\xE2\x96\x81");
}
