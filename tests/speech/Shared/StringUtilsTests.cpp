/*
 * Checks the edit distance on text, where the unit is a whole character as a reader sees it, and
 * on vectors, where the unit is an element.
 */
#include "speech/Shared/StringUtils.h"

#include <gtest/gtest.h>

using kelvane::StringUtils::levenshteinDistance;

// Insertion, deletion and substitution cost 1 each. From "flaw" to "lawn" the f is deleted and an
// n added, which makes 2; "ab" to "ba" also costs 2, because a swap is not a single step.
TEST(StringUtils, LevenshteinCountsCharactersUpToCanonicalEquivalence) {
    struct Case {
        const char* a;
        const char* b;
        int distance;
    };
    const Case cases[] = {
        {"flaw", "lawn", 2},
        {"kitten", "sitting", 3},
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"same", "same", 0},
        {"caf\xC3\xA9", "cafe\xCC\x81", 0}, // precomposed é = e + combining acute
        {"caf\xC3\xA9", "cafe", 1},
        {"", "\xC3\xA9t\xC3\xA9", 3},                                // characters, not bytes
        {"e\xCC\x81\xCC\xA3", "e\xCC\xA3\xCC\x81", 0},               // combining marks in either order
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D", 1}, // emoji with skin tone is one character
        {"ab", "ba", 2},                                             // no transpositions
    };
    for (const auto& c : cases)
        EXPECT_EQ(levenshteinDistance(std::string_view(c.a), std::string_view(c.b)), c.distance) << c.a << " / " << c.b;
}

TEST(StringUtils, LevenshteinOverArrays) {
    EXPECT_EQ(levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
    // Against an empty list the distance is the length of the other one.
    EXPECT_EQ(levenshteinDistance(std::vector<std::string>{"a", "b"}, std::vector<std::string>{}), 2);
}
