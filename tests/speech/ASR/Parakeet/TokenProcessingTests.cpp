/*
 * Checks how decoded token ids become timings, a confidence, text and a stream without repeats at
 * window seams. Most cases are tables of inputs and expected values run through free functions, so
 * a new rule usually means a new row. Timings depend on an environment variable that shifts the
 * start of a token, and tests that touch it set or clear it for their own scope. The last test
 * covers the longest common subsequence search on its own.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TokenProcessing.h"
#include "speech/ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/Shared/StreamCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvane {
namespace {

using namespace TokenProcessing;

using EnvironmentVariable = testing::EnvironmentScope;

// The mark U+2581 begins a word, so "s" continues "cat". Id 4 has an empty piece, which is a known
// id and not the same as an unknown one.
const TokenVocabulary timingVocabulary{{1, "\u2581the"}, {2, "\u2581cat"}, {3, "s"}, {4, ""}};

// A frame lasts 0.08 s and the start is moved one frame early: frame 10 gives (10 - 1) * 0.08 =
// 0.72. The end is the start plus the duration when one above 0 is known, else the start of the
// next token, else one frame after the start.
TEST(TokenTimings, StartAFrameEarlyAndEndByDurationOrTheNextToken) {
    // Clears the variable for this test, so that a value in the caller's environment cannot shift
    // the expected times.
    EnvironmentVariable delay("TDT_EMISSION_DELAY_FRAMES", nullptr);
    struct Case {
        const char* name;
        std::vector<int> frames;
        std::vector<int> durations;
        std::vector<std::pair<double, double>> times;
    };
    const Case cases[] = {
        {"one token", {10}, {}, {{0.72, 0.80}}},
        {"durations unknown", {10, 12}, {}, {{0.72, 0.88}, {0.88, 0.96}}},
        {"durations zero", {10, 12}, {0, 0}, {{0.72, 0.88}, {0.88, 0.96}}},
        {"durations known", {10, 12}, {2, 1}, {{0.72, 0.88}, {0.88, 0.96}}},
        {"long duration overlaps the next", {10, 11}, {4, 1}, {{0.72, 1.04}, {0.80, 0.88}}},
        {"frame zero is never negative", {0}, {}, {{0.0, 0.08}}},
    };
    for (const auto& c : cases) {
        const std::vector<int> ids(c.frames.size(), 1);
        const auto timings =
            createTokenTimings(timingVocabulary, ids, c.frames, std::vector<float>(c.frames.size(), 0.5f), c.durations);
        ASSERT_EQ(timings.size(), c.times.size()) << c.name;
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_NEAR(timings[i].startTime, c.times[i].first, 1e-9) << c.name;
            EXPECT_NEAR(timings[i].endTime, c.times[i].second, 1e-9) << c.name;
        }
    }
}

TEST(TokenTimings, SortsByFrameAndNamesUnknownTokens) {
    // The ids 42 and 1 share frame 3 and keep their input order, while id 2 moves to the end and
    // takes its confidence of 0.1 along.
    const auto timings = createTokenTimings(timingVocabulary, {2, 42, 1}, {9, 3, 3}, {0.1f, 0.2f, 0.3f}, {});
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].token, "token_42");
    EXPECT_EQ(timings[1].token, " the") << "stable on equal frames; word marks become spaces";
    EXPECT_EQ(timings[2].tokenId, 2);
    EXPECT_FLOAT_EQ(timings[2].confidence, 0.1f);

    // Lists of unequal length give no timings at all, not timings for the part that matches.
    EXPECT_TRUE(createTokenTimings(timingVocabulary, {1, 2}, {1}, {0.5f, 0.5f}, {}).empty());
    EXPECT_TRUE(createTokenTimings(timingVocabulary, {}, {}, {}, {}).empty());
}

TEST(TokenTimings, EmissionDelayComesFromTheEnvironment) {
    struct Case {
        const char* value;
        double start;
    };
    // The whole text must be a number: an empty value, letters or a leading space fall back to the
    // delay of 1, while a sign is accepted. The two extreme values show that the subtraction does
    // not wrap around: a huge negative delay gives a very late start, and a huge positive one is
    // held at 0.
    for (const Case c : {Case{"0", 0.80}, Case{"abc", 0.72}, Case{"", 0.72}, Case{"+2", 0.64}, Case{"-1", 0.88}, Case{" 2", 0.72},
                         Case{"-9223372036854775807", 1e18}, Case{"9223372036854775807", 0.0}}) {
        EnvironmentVariable delay("TDT_EMISSION_DELAY_FRAMES", c.value);
        const auto timings = createTokenTimings(timingVocabulary, {1}, {10}, {1.0f}, {});
        ASSERT_EQ(timings.size(), 1u);
        // The 1e18 in the table is only a marker for this branch. The real start is about 9.2e18 *
        // 0.08, or 7.4e17.
        if (c.start > 1e17) EXPECT_GT(timings[0].startTime, 1e17) << c.value;
        else EXPECT_NEAR(timings[0].startTime, c.start, 1e-9) << c.value;
    }
}

TEST(Confidence, IsTheMeanWithinBoundsAndWarnsOnMissingValues) {
    const AppLogger logger("ASR");
    // The mean of 0.025 is raised to the lower bound of 0.1.
    EXPECT_FLOAT_EQ(calculateConfidence(2, false, {0.02f, 0.03f}, logger), 0.1f);
    EXPECT_FLOAT_EQ(calculateConfidence(2, false, {1.0f, 1.0f}, logger), 1.0f);
    EXPECT_FLOAT_EQ(calculateConfidence(2, false, {0.4f, 0.8f}, logger), 0.6f);
    EXPECT_FLOAT_EQ(calculateConfidence(0, true, {}, logger), 0.1f);
    // The capture has to begin before the call that warns, and finish() returns what was written
    // to stderr in between.
    testing::StreamCapture capture(STDERR_FILENO);
    EXPECT_FLOAT_EQ(calculateConfidence(3, false, {}, logger), 0.5f);
    EXPECT_NE(capture.finish().find("[WARN] [Kelvane.ASR] Expected token confidences but got none - this should not happen"),
              std::string::npos);
}

TEST(TokenText, JoinsPiecesAndDropsUnknownIds) {
    EXPECT_EQ(convertTokensToText(timingVocabulary, {}), "");
    // The unknown id 99 is left out without a gap, and the space that the first word mark would
    // leave is trimmed.
    EXPECT_EQ(convertTokensToText(timingVocabulary, {1, 99, 2, 3, 4}), "the cats");
    EXPECT_TRUE(isBlankText(" \t\n\u3000"));
    EXPECT_FALSE(isBlankText(" a "));
}

// An overlap needs two matching tokens, except that a single 7883 at the seam is enough. In the
// bounded search 3, 4 lies inside both lists, and the 9 before the match goes as well, which makes
// three removed. With frames given, matching tokens must also be close in time: 20 and 22 are
// within the tolerance of 2, while 20 and 25 are not.
TEST(DuplicateRemoval, DropsTheRepeatedHeadOfTheNextWindow) {
    const AppLogger logger("ASR");
    struct Case {
        const char* name;
        std::vector<int> previous, current;
        std::optional<std::vector<int>> previousFrames, currentFrames;
        int tolerance;
        std::vector<int> deduped;
        int removed;
    };
    const Case cases[] = {
        {"suffix-prefix", {5, 6, 7}, {6, 7, 8}, {}, {}, 0, {8}, 2},
        {"single element is no overlap", {5, 6, 7}, {7, 9}, {}, {}, 0, {7, 9}, 0},
        {"punctuation across the seam", {5, 7883}, {7883, 4, 5}, {}, {}, 0, {4, 5}, 1},
        {"bounded search", {1, 2, 3, 4, 5}, {9, 3, 4, 10}, {}, {}, 0, {10}, 3},
        {"frames within tolerance", {5, 6, 7}, {6, 7, 8}, std::vector<int>{10, 20, 30}, std::vector<int>{22, 31, 40}, 2, {8}, 2},
        {"frames too far apart", {5, 6, 7}, {6, 7, 8}, std::vector<int>{10, 20, 30}, std::vector<int>{25, 35, 40}, 2, {6, 7, 8}, 0},
    };
    for (const auto& c : cases) {
        const auto result =
            removeDuplicateTokenSequence(c.previous, c.current, 3, c.previousFrames, c.currentFrames, c.tolerance, 20, logger);
        EXPECT_EQ(result.deduped, c.deduped) << c.name;
        EXPECT_EQ(result.removedCount, c.removed) << c.name;
    }
}

TEST(SequenceMatcher, FindsOneLongestCommonSubsequenceInOrder) {
    const auto equal = [](int a, int b) { return a == b; };
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}, equal),
              (std::vector<SequenceMatch>{{0, 0, 1}, {2, 1, 1}}));
    // The common subsequence 1, 2, 5 wins over the lone 4, which comes first on the left but last
    // on the right. Neighbouring matches stay separate entries of length 1.
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{4, 1, 2, 5}, std::vector<int>{1, 9, 2, 5, 4}, equal),
              (std::vector<SequenceMatch>{{1, 0, 1}, {2, 2, 1}, {3, 3, 1}}));
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{}, std::vector<int>{1}, equal).empty());
}

} // namespace
} // namespace kelvane
