/*
 * Pins down the tuning values for vocabulary boosting and the rules by which environment variables
 * override some of them. Text goes through strict parsers that give nullopt for anything they
 * cannot read whole; the accessors then fall back to a default, and the taper settings also reject
 * readable values outside their range. The accessors read the environment on each call, so the
 * tests change variables between reads and must begin with them unset. The last test covers
 * settings chosen by vocabulary size.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "tests/speech/ASR/Parakeet/CustomVocabulary/VocabularyTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvane {
namespace {

using C = ContextBiasingConstants;

TEST(ContextBiasingConstants, FixedValues) {
    // Being negative, the wildcard can never equal a token id used as an index.
    EXPECT_EQ(C::wildcardTokenId, -1);
    EXPECT_EQ(C::defaultBlankId, 1024);
    EXPECT_EQ(C::defaultMinSpotterScore, -15.0f);
    EXPECT_EQ(C::defaultMinVocabCtcScore, -12.0f);
    EXPECT_EQ(C::ctcTemperature, 1.0f);
    EXPECT_EQ(C::blankBias, 0.0f);
    // The floor lies just below the default minimum of 0.52 on the next line.
    EXPECT_EQ(C::minSimilarityFloor, 0.5f);
    EXPECT_EQ(C::defaultMinSimilarity, 0.52f);
    EXPECT_EQ(C::defaultMinCombinedConfidence, 0.54f);
    EXPECT_EQ(C::lengthRatioThreshold, 0.75f);
    EXPECT_EQ(C::shortWordSimilarity, 0.8f);
    EXPECT_EQ(C::stopwordSpanSimilarity, 0.85f);
    EXPECT_EQ(C::defaultCbw, 3.0f);
    EXPECT_EQ(C::defaultAlpha, 0.5f);
    EXPECT_EQ(C::defaultMarginSeconds, 0.1);
    EXPECT_EQ(C::largeVocabThreshold, 10);
    EXPECT_EQ(C::extraLargeVocabThreshold, 100);
    EXPECT_EQ(C::baselineTokenCountForThreshold, 3);
    EXPECT_EQ(C::thresholdRelaxationPerToken, 1.0f);
    EXPECT_EQ(C::defaultReferenceTokenCount, 3);
    EXPECT_TRUE(C::defaultUseAdaptiveThresholds);
    EXPECT_EQ(C::shortWordMaxLength, 4);
    EXPECT_FALSE(C::useBkTree);
    EXPECT_EQ(C::bkTreeMaxDistance, 3);
}

TEST(ContextBiasingConstants, IntegerValuesAreSignAndDigitsWithinSixtyFourBits) {
    // Out-of-range numbers are refused, not clamped to the nearest limit. The smallest value needs
    // care: its digits alone exceed the largest positive value, so reading them first and negating
    // afterwards would overflow.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"+2", 2},
        {"-1", -1},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"2.0", std::nullopt},
        {"0x10", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"+-1", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // an Arabic-Indic digit three
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(C::parseInt(text), expected) << '"' << text << '"';
}

TEST(ContextBiasingConstants, FloatValuesAreWhatTheCLocaleReadsWhole) {
    // Leading blanks are refused although strtof itself would skip them, and a trailing character
    // spoils the whole value. "0x1.8p1" is hexadecimal, 1.5 times 2, and "1e-50" is too small for
    // a float and reads as 0 instead of being refused.
    const std::pair<const char*, std::optional<float>> cases[] = {
        {"1.5", 1.5f},         {"1e0", 1.0f},         {"0x1.8p1", 3.0f},      {"-0.25", -0.25f},       {"+2", 2.0f},
        {".5", 0.5f},          {"1e-50", 0.0f},       {" 1.5", std::nullopt}, {"\t1.5", std::nullopt}, {"1.5 ", std::nullopt},
        {"1,5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},     {"1.5x", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(C::parseFloat(text), expected) << '"' << text << '"';
    // Infinity and NaN are valid results at this level; rejecting them is left to the settings for
    // which they make no sense.
    for (const char* infinite : {"inf", "INF", "Infinity", "-inf"}) {
        const auto value = C::parseFloat(infinite);
        ASSERT_TRUE(value) << infinite;
        EXPECT_TRUE(std::isinf(*value)) << infinite;
    }
    for (const char* notANumber : {"nan", "NaN", "NAN"}) {
        const auto value = C::parseFloat(notANumber);
        ASSERT_TRUE(value) << notANumber;
        // NaN compares unequal even to itself, so it cannot go in the table above.
        EXPECT_TRUE(std::isnan(*value)) << notANumber;
    }
    EXPECT_EQ(C::parseFloat("1e40"), std::numeric_limits<float>::infinity()) << "out of range reads as strtof reads it";
}

TEST(ContextBiasingConstants, TruthValuesAreEightWordsInAnyCase) {
    // Case is ignored but blanks are not trimmed. Unknown words give nullopt and not false, so a
    // setting whose default is true stays on after a typing error.
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"1", true},           {"true", true},      {"TRUE", true},          {"Yes", true},
        {"ON", true},          {"0", false},        {"false", false},        {"No", false},
        {"Off", false},        {"", std::nullopt},  {"maybe", std::nullopt}, {" on", std::nullopt},
        {"on ", std::nullopt}, {"2", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(C::parseBool(text), expected) << '"' << text << '"';
}

TEST(ContextBiasingConstants, EnvironmentValuesAreReadOnEveryAccess) {
    // These scopes come before the first read because the defaults checked below hold only while
    // none of the five variables is set.
    testing::EnvironmentScope pivot("KELV_CBW_TAPER_PIVOT", nullptr);
    testing::EnvironmentScope exponent("KELV_CBW_TAPER_EXP", nullptr);
    testing::EnvironmentScope minSim("KELV_SPOTTER_MIN_SIM", nullptr);
    testing::EnvironmentScope minSimMulti("KELV_SPOTTER_MIN_SIM_MULTI", nullptr);
    testing::EnvironmentScope rescue("KELV_SPOTTER_RESCUE", nullptr);
    EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 1);
    EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), 2.0f);
    EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(), 0.0f);
    EXPECT_EQ(C::defaultSpotterRescueMultiWordMinSimilarity(), 0.0f);
    EXPECT_TRUE(C::defaultSpotterRescueEnabled());

    struct Case {
        const char* pivot;
        std::int64_t expectedPivot;
        const char* exponent;
        float expectedExponent;
        const char* rescue;
        bool expectedRescue;
    };
    // Each row mixes good and bad values to show that the settings fall back separately: in the
    // second, the pivot " 2" is refused and gives 1 while the exponent "1e0" is still used. The
    // 20-digit pivot does not fit in 64 bits and gives 1 as well.
    const Case cases[] = {
        {"+2", 2, "1.5", 1.5f, "Off", false},    {" 2", 1, "1e0", 1.0f, "TRUE", true},
        {"2.0", 1, "0x1.8p1", 3.0f, "0", false}, {"99999999999999999999", 1, "1.5 ", 2.0f, "", true},
        {"7", 7, "abc", 2.0f, "perhaps", true},
    };
    for (const auto& c : cases) {
        ::setenv("KELV_CBW_TAPER_PIVOT", c.pivot, 1);
        ::setenv("KELV_CBW_TAPER_EXP", c.exponent, 1);
        ::setenv("KELV_SPOTTER_RESCUE", c.rescue, 1);
        // The variables were changed just above, after earlier reads, so a value cached at first
        // use would fail from the second row on.
        EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), c.expectedPivot) << c.pivot;
        EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), c.expectedExponent) << c.exponent;
        EXPECT_EQ(C::defaultSpotterRescueEnabled(), c.expectedRescue) << c.rescue;
    }
    ::setenv("KELV_SPOTTER_MIN_SIM", "0.7", 1);
    ::setenv("KELV_SPOTTER_MIN_SIM_MULTI", "0.8", 1);
    EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(), 0.7f);
    EXPECT_EQ(C::defaultSpotterRescueMultiWordMinSimilarity(), 0.8f);
}

TEST(ContextBiasingConstants, OutOfRangeTaperValuesFallBackWithOneWarning) {
    testing::EnvironmentScope pivot("KELV_CBW_TAPER_PIVOT", nullptr);
    testing::EnvironmentScope exponent("KELV_CBW_TAPER_EXP", nullptr);
    // All of these parse as floats, so the range check alone decides. Negative zero passes because
    // it is not less than zero; it also compares equal to 0, so its sign is not tested here.
    const std::pair<const char*, float> exponents[] = {{"-1", 2.0f},   {"nan", 2.0f}, {"inf", 2.0f},
                                                       {"-inf", 2.0f}, {"0", 0.0f},   {"-0", -0.0f}};
    for (const auto& [text, expected] : exponents) {
        ::setenv("KELV_CBW_TAPER_EXP", text, 1);
        EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), expected) << text;
    }
    // "0" and "-1" are rejected and fall back to 1, whereas "1" is accepted and merely equals the
    // default.
    const std::pair<const char*, std::int64_t> pivots[] = {{"0", 1}, {"-1", 1}, {"1", 1}, {"3", 3}};
    for (const auto& [text, expected] : pivots) {
        ::setenv("KELV_CBW_TAPER_PIVOT", text, 1);
        EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), expected) << text;
    }

    // One warning per rejected setting, however often it is read; a new value warns again.
    vocabtest::LogLines log;
    ::setenv("KELV_CBW_TAPER_EXP", "-2.5", 1);
    // The value must be one not rejected earlier in the test: "-1" has already been read above,
    // before the log was captured, and would not warn again.
    for (int read = 0; read < 3; ++read) EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), 2.0f);
    ::setenv("KELV_CBW_TAPER_PIVOT", "-4", 1);
    for (int read = 0; read < 3; ++read) EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 1);
    ::setenv("KELV_CBW_TAPER_EXP", "-3", 1);
    EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), 2.0f);
    // Seven reads give three lines, in the order in which the rejected values were first read.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "VocabBoosting: KELV_CBW_TAPER_EXP=-2.5 is ignored (it must be a finite number, not negative); using 2.0",
                  "VocabBoosting: KELV_CBW_TAPER_PIVOT=-4 is ignored (it must be at least 1); using 1",
                  "VocabBoosting: KELV_CBW_TAPER_EXP=-3 is ignored (it must be a finite number, not negative); using 2.0",
              }));
}

TEST(ContextBiasingConstants, RescorerSettingsFollowTheVocabularySize) {
    // The limits belong to the smaller class: 10 terms still use 0.5 and 11 use 0.55; 100 use 0.55
    // and 101 use 0.6. Zero and negative sizes count as small.
    const std::pair<std::int64_t, float> cases[] = {{-5, 0.5f},   {0, 0.5f},   {10, 0.5f},  {11, 0.55f},
                                                    {100, 0.55f}, {101, 0.6f}, {5000, 0.6f}};
    for (const auto& [size, similarity] : cases) {
        const auto config = C::rescorerConfig(size);
        EXPECT_EQ(config.minSimilarity, similarity) << size;
        // The weight is 4.5 at every size, not the 3.0 of defaultCbw; only the similarity varies
        // in these checks.
        EXPECT_EQ(config.cbw, 4.5f) << size;
    }
}

} // namespace
} // namespace kelvane
