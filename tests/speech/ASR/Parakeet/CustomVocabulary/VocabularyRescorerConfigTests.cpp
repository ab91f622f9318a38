/*
 * Checks which rescorer settings validation refuses and how a configuration prints itself.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace kelvane {
namespace {

using Config = VocabularyRescorer::Config;
using tolvek::testing::ConfigRule;

// Each rule pairs the name expected in the error with one change that makes that setting unusable.
// NaN floors are refused because each ordered comparison with NaN is false, so such a floor could
// not sort similarities into high and low enough.
TEST(RescorerConfig, ValidateNamesWhatTheBoostOrTheRescueCannotUse) {
    tolvek::testing::expectRules<std::invalid_argument>(
        Config{},
        std::vector<ConfigRule<Config>>{
            {"VocabularyRescorer::Config.referenceTokenCount", [](auto& c) { c.referenceTokenCount = 0; }},
            {"VocabularyRescorer::Config.shortTermCbwTaperPivot", [](auto& c) { c.shortTermCbwTaperPivot = 0; }},
            {"VocabularyRescorer::Config.shortTermCbwTaperExponent", [](auto& c) { c.shortTermCbwTaperExponent = -1.0f; }},
            {"VocabularyRescorer::Config.shortTermCbwTaperExponent", [](auto& c) { c.shortTermCbwTaperExponent = INFINITY; }},
            {"VocabularyRescorer::Config.spotterRescueMinSimilarity", [](auto& c) { c.spotterRescueMinSimilarity = NAN; }},
            {"VocabularyRescorer::Config.spotterRescueMultiWordMinSimilarity",
             [](auto& c) { c.spotterRescueMultiWordMinSimilarity = NAN; }},
        });
}

// The full string is compared, so a new setting or a changed default has to be entered here as
// well. Whole floats keep one decimal, as in 2.0.
TEST(RescorerConfig, DescriptionNamesEverySetting) {
    EXPECT_EQ(Config{}.description(),
              "VocabularyRescorer::Config(useAdaptiveThresholds=true, referenceTokenCount=3, shortTermCbwTaperPivot=1, "
              "shortTermCbwTaperExponent=2.0, spotterRescueMinSimilarity=0.0, spotterRescueMultiWordMinSimilarity=0.0, "
              "spotterRescueEnabled=true)");
}

} // namespace
} // namespace kelvane
