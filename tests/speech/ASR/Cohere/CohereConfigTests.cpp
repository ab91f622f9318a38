/*
 * Pins the fixed tables of the Cohere recogniser: its languages with their prompt tokens, the
 * texts of its errors and its sample limit. The language table is compared entry by entry in the
 * order allCases returns, so reordering the languages fails here just as a changed token does.
 */
#include "speech/ASR/Cohere/CohereAsrConfig.h"
#include "speech/ASR/Cohere/CohereAsrError.h"

#include <gtest/gtest.h>

using namespace kelvane;
using Language = CohereAsrConfig::Language;

TEST(CohereLanguages, FourteenLanguagesWithTokensAndPrompts) {
    struct Row {
        const char* raw;
        const char* name;
        int token;
    };
    const Row rows[] = {{"en", "English", 62},     {"fr", "French", 69},      {"de", "German", 76},   {"es", "Spanish", 169},
                        {"it", "Italian", 97},     {"pt", "Portuguese", 149}, {"nl", "Dutch", 60},    {"pl", "Polish", 148},
                        {"el", "Greek", 77},       {"ar", "Arabic", 28},      {"ja", "Japanese", 98}, {"zh", "Chinese", 50},
                        {"vi", "Vietnamese", 194}, {"ko", "Korean", 110}};
    // This must stop the test on a mismatch, because the loop indexes allCases by the length of
    // the expected table.
    ASSERT_EQ(Language::allCases().size(), std::size(rows));
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        const Language language = Language::allCases()[k];
        EXPECT_EQ(language.rawValue(), rows[k].raw);
        EXPECT_EQ(language.englishName(), rows[k].name);
        EXPECT_EQ(language.tokenId(), rows[k].token);
        EXPECT_EQ(Language::fromRawValue(rows[k].raw), language);
        const int t = rows[k].token;
        // The language token fills positions 4 and 5 and the other eight tokens are the same for
        // all languages. English gives 13764, 7, 4, 16, 62, 62, 5, 9, 11, 13.
        EXPECT_EQ(language.promptSequence(), (std::vector<int>{13764, 7, 4, 16, t, t, 5, 9, 11, 13})) << rows[k].raw;
    }
    // Lookup takes the exact lower-case code: capitals, a region suffix, an empty string and the
    // English name are each rejected.
    for (const char* other : {"EN", "en-US", "", "english"}) EXPECT_FALSE(Language::fromRawValue(other).has_value()) << other;
}

TEST(CohereErrors, DescriptionsArePrefixAndMessage) {
    EXPECT_STREQ(CohereAsrError::modelNotFound("x").what(), "Model not found: x");
    EXPECT_STREQ(CohereAsrError::encodingFailed("x").what(), "Encoding failed: x");
    EXPECT_STREQ(CohereAsrError::decodingFailed("x").what(), "Decoding failed: x");
    EXPECT_STREQ(CohereAsrError::invalidInput("x").what(), "Invalid input: x");
    EXPECT_STREQ(CohereAsrError::generationFailed("x").what(), "Generation failed: x");
    EXPECT_EQ(CohereAsrError::invalidInput("x").errorCase(), CohereAsrError::Case::invalidInput);
    EXPECT_EQ(CohereAsrConfig::maxSamples, 560000);
}
