#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>

namespace kelvane {
namespace {

using Spot = CtcDPAlgorithm::Spot;
using Tokens = std::vector<std::int64_t>;
constexpr float lowest = CtcDPAlgorithm::lowest;

// The best score of every alignment path ending at row t in token N's state or the blank
// after it, by enumerating the paths: a path leaves the free blank at some row a < t into
// token 1's state and then, frame by frame, stays, moves to the next state, or skips one
// state where the rules allow it. Nothing here shares code with the dynamic programme.
std::optional<float> bruteForceBest(const CtcLogProbMatrix& m, const Tokens& tokens, int blankId, int t) {
    const int n = static_cast<int>(tokens.size());
    const int states = 2 * n + 1;
    const auto isToken = [&](int s) { return s % 2 == 1 && tokens[static_cast<std::size_t>(s / 2)] != -1; };
    const auto isWildcard = [&](int s) { return s % 2 == 1 && tokens[static_cast<std::size_t>(s / 2)] == -1; };
    const auto tokenOf = [&](int s) { return tokens[static_cast<std::size_t>(s / 2)]; };
    const auto emission = [&](int s, int frame) -> float {
        const auto& row = m[static_cast<std::size_t>(frame)];
        const auto v = static_cast<std::int64_t>(row.size());
        if (isWildcard(s)) return 0.0f;
        if (isToken(s)) return tokenOf(s) >= 0 && tokenOf(s) < v ? row[static_cast<std::size_t>(tokenOf(s))] : lowest;
        return blankId >= 0 && blankId < v ? row[static_cast<std::size_t>(blankId)] : 0.0f;
    };
    const auto mayJumpInto = [&](int s) {
        if (s < 2) return false;
        if (isToken(s)) return isWildcard(s - 2) || (isToken(s - 2) && tokenOf(s - 2) != tokenOf(s));
        if (isWildcard(s)) return !isWildcard(s - 2);
        return false;
    };
    std::optional<float> best;
    // Depth-first over (row, state, score so far).
    std::function<void(int, int, float)> walk = [&](int row, int state, float score) {
        if (row == t) {
            if (state == 2 * n - 1 || state == 2 * n) best = best ? std::max(*best, score) : score;
            return;
        }
        for (const int next : {state, state + 1, state + 2}) {
            if (next >= states) continue;
            if (next == state + 2 && !mayJumpInto(next)) continue;
            walk(row + 1, next, score + emission(next, row));
        }
    };
    for (int start = 0; start < t; ++start) walk(start + 1, 1, 0.0f + emission(1, start));
    return best;
}

CtcLogProbMatrix randomMatrix(std::mt19937& random, int frames, int classes) {
    std::uniform_real_distribution<float> value(-4.0f, 0.0f);
    CtcLogProbMatrix m(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(classes)));
    for (auto& row : m)
        for (float& x : row) x = value(random);
    return m;
}

Tokens randomTokens(std::mt19937& random, int n, int classes) {
    std::uniform_int_distribution<int> pick(-1, classes + 1); // wildcards and ids outside the row too
    Tokens tokens;
    for (int i = 0; i < n; ++i) tokens.push_back(pick(random));
    return tokens;
}

TEST(CtcDPAlgorithm, EveryScoreEqualsTheBestOfAllEnumeratedPaths) {
    std::mt19937 random(35);
    for (int trial = 0; trial < 400; ++trial) {
        const int frames = std::uniform_int_distribution<int>(1, 8)(random);
        const int n = std::uniform_int_distribution<int>(1, 3)(random);
        const int classes = 5;
        const int blankId = trial % 7 == 0 ? 9 : 4; // sometimes outside the row: blanks are free
        const auto m = randomMatrix(random, frames, classes);
        const auto tokens = randomTokens(random, n, classes);
        const auto tables = CtcDPAlgorithm::fillDPTable(m, tokens, blankId);
        ASSERT_EQ(tables.dp.size(), static_cast<std::size_t>(frames + 1));
        std::optional<float> bestOverall;
        for (int t = 0; t <= frames; ++t) {
            EXPECT_EQ(tables.dp[static_cast<std::size_t>(t)][0], 0.0f);
            const auto expected = bruteForceBest(m, tokens, blankId, t);
            const float actual = tables.dp[static_cast<std::size_t>(t)][static_cast<std::size_t>(n)];
            // An id outside the row makes a path's sum absorb `lowest`; such paths count as
            // unreachable in the table.
            if (!expected || *expected <= lowest / 2) {
                EXPECT_LE(actual, lowest / 2) << "trial " << trial << " t " << t;
                continue;
            }
            EXPECT_EQ(actual, *expected) << "trial " << trial << " t " << t;
            if (t >= n) bestOverall = bestOverall ? std::max(*bestOverall, actual) : actual;
        }
        if (!bestOverall) continue;
        const auto norm = static_cast<float>(std::max<std::size_t>(1, CtcDPAlgorithm::nonWildcardCount(tokens)));
        // The spotter's records include the best frame, and the window search finds it.
        const auto records = CtcDPAlgorithm::ctcWordSpotMultiple(m, tokens, -1e30f, false, blankId);
        ASSERT_FALSE(records.empty()) << "trial " << trial;
        float bestRecord = lowest;
        for (const auto& record : records) bestRecord = std::max(bestRecord, record.score);
        EXPECT_EQ(bestRecord, *bestOverall / norm) << "trial " << trial;
        EXPECT_EQ(CtcDPAlgorithm::bestInWindow(m, 0, m.size(), tokens, blankId).score, *bestOverall / norm) << "trial " << trial;
    }
}

// Frames of a clean CTC output: the blank at -0.01, other classes at -10, except the
// frames given per class.
CtcLogProbMatrix spiky(int frames, int classes, int blankId, const std::vector<std::tuple<int, int, float>>& spikes) {
    CtcLogProbMatrix m(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(classes), -10.0f));
    for (auto& row : m) row[static_cast<std::size_t>(blankId)] = -0.01f;
    for (const auto& [frame, id, value] : spikes) {
        auto& row = m[static_cast<std::size_t>(frame)];
        row[static_cast<std::size_t>(blankId)] = -5.0f;
        row[static_cast<std::size_t>(id)] = value;
    }
    return m;
}

TEST(CtcDPAlgorithm, DetectionsStartAtTheLastFrameOfTheFirstTokensRun) {
    // One token at frames 10, 11, 12: the path re-enters token 1 at each of them.
    const auto single = spiky(20, 3, 2, {{10, 0, -0.1f}, {11, 0, -0.1f}, {12, 0, -0.1f}});
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(single, {0}, -15.0f, true, 2), (std::vector<Spot>{{-0.1f, 12, 13}}));
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(single, {0}, -0.05f, true, 2).empty())
        << "the fallback's best is below the minimum";

    // Two tokens: the first at frames 3-5, the second at frame 6. The span starts at 5.
    const auto pair = spiky(12, 3, 2, {{3, 0, -0.1f}, {4, 0, -0.1f}, {5, 0, -0.1f}, {6, 1, -0.1f}});
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(pair, {0, 1}, -15.0f, true, 2), (std::vector<Spot>{{-0.1f, 5, 7}}));
    // Staying scores exactly 0 with a certain first token: staying wins the tie, the start is 3.
    const auto certain = spiky(12, 3, 2, {{3, 0, 0.0f}, {4, 0, 0.0f}, {5, 0, 0.0f}, {6, 1, -0.1f}});
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(certain, {0, 1}, -15.0f, true, 2), (std::vector<Spot>{{-0.05f, 3, 7}}));
}

TEST(CtcDPAlgorithm, WildcardsAndRepeatedTokens) {
    // [7, -1, 9]: the wildcard costs nothing but takes a frame; the score counts two tokens.
    const auto spread = spiky(3, 11, 10, {{0, 7, -0.1f}, {2, 9, -0.2f}});
    const auto wild = CtcDPAlgorithm::ctcWordSpotMultiple(spread, {7, -1, 9}, -15.0f, true, 10);
    ASSERT_EQ(wild.size(), 1u);
    EXPECT_FLOAT_EQ(wild[0].score, -0.15f);
    EXPECT_EQ(wild[0].startFrame, 0);
    EXPECT_EQ(wild[0].endFrame, 3);
    // Adjacent 7 and 9 leave no frame for the wildcard, and its state cannot be skipped.
    const auto adjacent = spiky(2, 11, 10, {{0, 7, -0.1f}, {1, 9, -0.2f}});
    EXPECT_LE(CtcDPAlgorithm::fillDPTable(adjacent, {7, -1, 9}, 10).dp[2][3], lowest / 2);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({7, -1, 9}), 2u);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({-1}), 0u);

    // [5, 5] needs a blank between the two: two frames of 5 are not enough.
    const auto twice = spiky(2, 7, 6, {{0, 5, -0.1f}, {1, 5, -0.1f}});
    EXPECT_LE(CtcDPAlgorithm::fillDPTable(twice, {5, 5}, 6).dp[2][2], lowest / 2);
    auto separated = spiky(3, 7, 6, {{0, 5, -0.1f}, {2, 5, -0.1f}});
    separated[1][6] = -0.3f;
    EXPECT_FLOAT_EQ(CtcDPAlgorithm::fillDPTable(separated, {5, 5}, 6).dp[3][2], -0.5f);
}

TEST(CtcDPAlgorithm, EmptyAndShortInputsGiveNothing) {
    const auto m = spiky(3, 3, 2, {{1, 0, -0.1f}});
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, {}, -15.0f, true, 2).empty());
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple({}, {0}, -15.0f, true, 2).empty());
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, {0, 1, 0, 1}, -1e30f, true, 2).empty()) << "fewer frames than tokens";
    const auto none = CtcDPAlgorithm::fillDPTable(m, {}, 2);
    EXPECT_EQ(none.dp, (std::vector<std::vector<float>>(4, std::vector<float>{0.0f})));
    const auto tables = CtcDPAlgorithm::fillDPTable(m, {0}, 2);
    EXPECT_EQ(tables.dp[0][1], lowest);
    EXPECT_EQ(tables.backtrack[0][1], 0);
    EXPECT_EQ(tables.lastMatch[0][1], 0);
}

TEST(CtcDPAlgorithm, OverlappingAndTouchingRecordsMerge) {
    struct Case {
        std::vector<Spot> records;
        std::vector<Spot> merged;
    };
    const Case cases[] = {
        {{{-5, 10, 20}, {-3, 18, 30}}, {{-3, 18, 30}}},
        {{{-5, 10, 20}, {-6, 20, 25}}, {{-5, 10, 25}}},
        {{{-5, 10, 20}, {-6, 21, 25}}, {{-5, 10, 20}, {-6, 21, 25}}},
        {{{-3, 18, 30}, {-5, 10, 20}}, {{-3, 18, 30}}}, // sorted by start first
        {{{-4, 10, 20}, {-4, 12, 15}}, {{-4, 10, 20}}}, // a tie keeps the earlier start
        {{{-4, 10, 12}, {-2, 10, 11}, {-9, 11, 30}}, {{-2, 10, 30}}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(CtcDPAlgorithm::mergeOverlapping(c.records), c.merged);
}

TEST(CtcDPAlgorithm, ManyKeywordsAtOnceGiveWhatEachGivesAlone) {
    std::mt19937 random(8);
    const int classes = 12;
    CtcLogProbMatrix m = randomMatrix(random, 300, classes);
    // Peaky rows: mostly blank.
    for (auto& row : m) row[11] = -0.05f;
    std::vector<CtcDPAlgorithm::Keyword> keywords;
    for (int k = 0; k < 60; ++k)
        keywords.push_back(
            {randomTokens(random, std::uniform_int_distribution<int>(1, 6)(random), classes), -3.0f - static_cast<float>(k % 5)});
    keywords.push_back({{}, -3.0f});
    for (const bool merge : {true, false}) {
        const auto together = CtcDPAlgorithm::ctcWordSpotMultiple(m, keywords, merge, 11);
        ASSERT_EQ(together.size(), keywords.size());
        for (std::size_t k = 0; k < keywords.size(); ++k)
            EXPECT_EQ(together[k], CtcDPAlgorithm::ctcWordSpotMultiple(m, keywords[k].tokens, keywords[k].minScore, merge, 11)) << k;
    }
}

class Spotter : public ::testing::Test {
protected:
    // No models: only searches over given matrices.
    CtcKeywordSpotter spotter{CtcModels(nullptr, nullptr, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m), 2};
};

TEST_F(Spotter, TermsAreSearchedByTheirRulesAndThresholds) {
    // Six distinct tokens (ids 3...8) at frames 2...7, one frame each at -12: a normalised
    // -12. Every other token is at -30, the blank (2) at 0 outside those frames.
    CtcLogProbMatrix m(20, std::vector<float>(10, -30.0f));
    for (auto& row : m) row[2] = 0.0f;
    for (int i = 0; i < 6; ++i) {
        m[static_cast<std::size_t>(2 + i)][static_cast<std::size_t>(3 + i)] = -12.0f;
        m[static_cast<std::size_t>(2 + i)][2] = -40.0f;
    }
    const auto term = [](const std::string& text, std::optional<Tokens> ctc, std::optional<Tokens> plain = std::nullopt) {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::move(plain), std::move(ctc));
    };
    const CustomVocabularyContext vocabulary({term("sixtok", Tokens{3, 4, 5, 6, 7, 8}), term("tri", Tokens{6, 7, 8}),
                                              term("ab", Tokens{3}), term("empty", Tokens{}, Tokens{3}),
                                              term("plain", std::nullopt, Tokens{3}), term("none", std::nullopt)},
                                             0.5f, -12.0f, 0.5f, 0.5f, 3);
    struct Case {
        std::optional<float> minScore;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {std::nullopt, {"sixtok", "tri", "plain"}}, // -15 for every term
        {-10.0f, {"sixtok"}},                       // six tokens: -13; three: -10
        {-9.0f, {"sixtok"}},                        // -12 exactly
        {-8.9f, {}},
    };
    for (const auto& c : cases) {
        const auto result = spotter.spotKeywordsFromLogProbs(m, 0.08, vocabulary, c.minScore);
        std::vector<std::string> found;
        for (const auto& detection : result.detections) found.push_back(detection.term.text());
        EXPECT_EQ(found, c.found) << (c.minScore ? *c.minScore : 0.0f);
        EXPECT_EQ(result.totalFrames, 20);
        EXPECT_EQ(result.frameDuration, 0.08);
        EXPECT_EQ(result.logProbs.size(), 20u);
    }
    const auto result = spotter.spotKeywordsFromLogProbs(m, 0.08, vocabulary, std::nullopt);
    const auto& six = result.detections.front();
    EXPECT_FLOAT_EQ(six.score, -12.0f);
    EXPECT_EQ(six.startFrame, 2);
    EXPECT_EQ(six.endFrame, 8);
    EXPECT_EQ(six.totalFrames, 20);
    EXPECT_DOUBLE_EQ(six.startTime, 0.16);
    EXPECT_DOUBLE_EQ(six.endTime, 0.64);

    // An empty matrix: nothing, and no frame duration either.
    const auto empty = spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary, std::nullopt);
    EXPECT_TRUE(empty.detections.empty());
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_EQ(empty.totalFrames, 0);
}

TEST_F(Spotter, ConstrainedSearchStaysInItsWindowAndReportsWholeMatrixFrames) {
    const auto m = spiky(30, 4, 2, {{5, 0, -0.1f}, {6, 1, -0.2f}, {20, 0, -0.3f}, {21, 1, -0.3f}});
    const auto early = spotter.ctcWordSpotConstrained(m, {0, 1}, 0, 15);
    EXPECT_FLOAT_EQ(early.score, -0.15f);
    EXPECT_EQ(early.startFrame, 5);
    EXPECT_EQ(early.endFrame, 7);
    const auto late = spotter.ctcWordSpotConstrained(m, {0, 1}, 15, 100);
    EXPECT_FLOAT_EQ(late.score, -0.3f);
    EXPECT_EQ(late.startFrame, 20);
    EXPECT_EQ(late.endFrame, 22);

    struct Case {
        Tokens tokens;
        int start, end;
        int expectedFrame;
    };
    const Case refusals[] = {{{0, 1, 0, 1}, 10, 13, 10}, {{}, 0, 30, 0}, {{0}, 12, 12, 12}, {{0}, 40, 50, 40}};
    for (const auto& c : refusals) {
        const auto spot = spotter.ctcWordSpotConstrained(m, c.tokens, c.start, c.end);
        EXPECT_TRUE(std::isinf(spot.score) && spot.score < 0) << c.start;
        EXPECT_EQ(spot.startFrame, c.expectedFrame);
        EXPECT_EQ(spot.endFrame, c.expectedFrame);
    }
    const auto clamped = spotter.ctcWordSpotConstrained(m, {0, 1}, -5, 10);
    EXPECT_EQ(clamped.startFrame, 5) << "a negative start means frame 0";
    EXPECT_FLOAT_EQ(spotter.ctcWordSpotConstrained(m, {-1}, 0, 3).score, 0.0f) << "a lone wildcard is not divided";
}

} // namespace
} // namespace kelvane
