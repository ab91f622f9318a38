/*
 * Checks how tokens are kept to one script. `matches` judges a single text, and `filterTopK` walks
 * a list of candidate ids with their logits, looks each id up in the vocabulary and returns the
 * best one whose text fits, with its probability. The cases cover ids without a text, ties, lists
 * of unequal length and infinite logits.
 */
#include "speech/Shared/TokenLanguageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelvane;

// Empty text and "1," pass for Cyrillic, while one Latin letter fails it. Control characters such
// as the tab and U+0085 fail even for Latin, and so do bytes that are not UTF-8.
TEST(TokenLanguageFilter, MatchesScriptRanges) {
    struct Case {
        const char* text;
        Script script;
        bool expected;
    };
    const Case cases[] = {
        {"", Script::cyrillic, true},       {"a", Script::cyrillic, false},
        {"1,", Script::cyrillic, true},     {"\xD0\xBF\xD1\x80\xD0\xB8", Script::cyrillic, true}, // при
        {"hello", Script::latin, true},     {"\xC3\xA9t\xC3\xA9", Script::latin, true},           // été
        {"a\tb", Script::latin, false},     {"\xC2\x85", Script::latin, false},                   // U+0085
        {"\xD0\xBF", Script::latin, false}, {"\xCE\xB1\xCC\x81", Script::greek, true},            // alpha + combining acute
        {"a", Script::greek, false},        {"\xE1\xBC\x80", Script::greek, true},                // U+1F00
        {"\xFF", Script::latin, false},                                                           // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(TokenLanguageFilter::matches(c.text, c.script), c.expected) << c.text;
}

TEST(TokenLanguageFilter, FilterTopKChoosesTheBestCandidateInScript) {
    const std::unordered_map<int, std::string> vocabulary = {
        {5, "\xD0\xBF\xD1\x80\xD0\xB8"}, // Cyrillic
        {9, "\xE2\x96\x81the"},          // Latin with the word mark
        {11, "\xE2\x96\x81"},            // only the word mark
        {12, "ok"},
    };
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<float> logits;
        Script script;
        std::optional<int> id;
        float probability;
    };
    // The probability is a softmax over all the paired candidates, the skipped ones included. With
    // logits 2 and 1 and the first skipped, the result is 2.718 / (7.389 + 2.718) = 0.269, not 1.
    const double e1 = std::exp(1.0), e2 = std::exp(2.0);
    const Case cases[] = {
        {"cyrillic skipped", {5, 9}, {2.0f, 1.0f}, Script::latin, 9, float(e1 / (e2 + e1))},
        {"missing id skipped", {77, 9}, {3.0f, 1.0f}, Script::latin, 9, float(e1 / (std::exp(3.0) + e1))},
        {"all fail", {5, 77}, {1.0f, 2.0f}, Script::latin, std::nullopt, 0},
        {"word mark alone passes", {5, 11}, {2.0f, 2.0f}, Script::greek, 11, 0.5f},
        {"tie keeps the earlier", {12, 9}, {1.0f, 1.0f}, Script::latin, 12, 0.5f},
        {"K is the shorter list", {9, 12}, {0.5f}, Script::latin, 9, 1.0f},
        {"empty", {}, {}, Script::latin, std::nullopt, 0},
        {"all -inf", {5, 9, 12}, {-inf, -inf, -inf}, Script::latin, 9, 0.0f},
    };
    // When all logits are -inf, the first candidate in the script is still chosen, id 9 after the
    // Cyrillic 5, with probability 0 and not NaN. With two ids but one logit, only the first pair
    // counts, so its probability is 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = TokenLanguageFilter::filterTopK(c.ids, c.logits, vocabulary, c.script);
        ASSERT_EQ(result.has_value(), c.id.has_value());
        // An expected empty result ends the case here; the lines below read the value.
        if (!result) continue;
        EXPECT_EQ(result->tokenId, *c.id);
        EXPECT_NEAR(result->probability, c.probability, 1e-6);
    }
}
