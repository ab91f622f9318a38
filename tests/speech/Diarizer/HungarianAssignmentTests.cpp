/*
 * Checks the assignment solver against an exhaustive search on random matrices and against tables
 * worked by hand, then the cluster assignment, which works on score rows grouped by chunk. Square
 * costs are stored row by row, and the result gives the column chosen for each row. A row left
 * without a column gets -1 from the solver and -2 from the cluster assignment.
 */
#include "speech/Diarizer/HungarianAssignment.h"
#include "speech/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

using namespace kelvane;

namespace {

int64_t totalCost(const std::vector<int64_t>& cost, int64_t n, const std::vector<int64_t>& columns) {
    int64_t total = 0;
    for (int64_t r = 0; r < n; ++r) total += cost[static_cast<size_t>(r * n + columns[static_cast<size_t>(r)])];
    return total;
}

int64_t bruteForceMinimum(const std::vector<int64_t>& cost, int64_t n) {
    std::vector<int64_t> permutation(static_cast<size_t>(n));
    // next_permutation returns false after the last order, so starting from the sorted one visits
    // all n! of them, 5040 for n = 7.
    std::iota(permutation.begin(), permutation.end(), 0);
    int64_t best = INT64_MAX;
    do {
        best = std::min(best, totalCost(cost, n, permutation));
    } while (std::next_permutation(permutation.begin(), permutation.end()));
    return best;
}

} // namespace

TEST(HungarianAssignment, FindsTheMinimumCostOfBruteForceUpToSeven) {
    std::mt19937_64 rng(11);
    for (int64_t n = 1; n <= 7; ++n) {
        for (int round = 0; round < 40; ++round) {
            // Narrow cost ranges make many ties; wide ones and negatives test the potentials.
            const int64_t spread = round % 3 == 0 ? 3 : 1000000;
            std::uniform_int_distribution<int64_t> value(-spread, spread);
            std::vector<int64_t> cost(static_cast<size_t>(n * n));
            for (auto& c : cost) c = value(rng);
            const auto columns = HungarianAssignment::solve(cost, n);
            ASSERT_EQ(columns.size(), static_cast<size_t>(n));
            auto sorted = columns;
            std::sort(sorted.begin(), sorted.end());
            for (int64_t c = 0; c < n; ++c) ASSERT_EQ(sorted[static_cast<size_t>(c)], c) << "not a permutation";
            // Total costs are compared, not columns, because ties allow several optimal
            // assignments.
            EXPECT_EQ(totalCost(cost, n, columns), bruteForceMinimum(cost, n)) << "n=" << n << " round " << round;
        }
    }
}

TEST(HungarianAssignment, ExamplesAndTies) {
    // The chosen costs are 1 + 2 + 2 = 5; the diagonal would cost 4 + 0 + 2 = 6.
    EXPECT_EQ(HungarianAssignment::solve({4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (std::vector<int64_t>{1, 0, 2}));
    EXPECT_EQ(HungarianAssignment::solve({}, 0), std::vector<int64_t>{});
    EXPECT_EQ(HungarianAssignment::solve({7, 7, 7, 7}, 2), (std::vector<int64_t>{0, 1}));

    struct Row {
        std::vector<std::vector<double>> scores;
        std::vector<int64_t> expected;
    };
    const std::vector<Row> rows = {
        {{{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
        {{{0.9, 0.1}, {0.8, 0.7}, {0.95, 0.2}}, {-1, 1, 0}},
        {{{0.5, 0.5}, {0.5, 0.5}}, {0, 1}},
        {{{NAN, NAN}, {NAN, NAN}}, {0, 1}},
        {{{0.2}, {0.9}}, {-1, 0}},
        {{{0.3, 0.9, 0.1}}, {1}},
        {{}, {}},
        {{{}, {}}, {-1, -1}},
        {{{INFINITY, 0.5}, {0.4, 0.6}}, {1, 0}}, // non-finite counts as one below the smallest finite score
    };
    // In the second table 0.95 + 0.7 beats 0.9 + 0.7, so its first row goes unmatched. In the
    // last, infinity counts as 0.4 - 1 = -0.6, and 0.5 + 0.4 beats -0.6 + 0.6.
    for (const auto& row : rows) EXPECT_EQ(HungarianAssignment::maxScoreAssignment(row.scores), row.expected);
}

TEST(ConstrainedClusterAssignment, KeepsLocalSpeakersOfOneChunkApart) {
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.9, 0.1}, {0.8, 0.7}, {0.95, 0.2}}, {0, 0, 0}),
              (std::vector<int64_t>{-2, 1, 0}));
    // Two chunks may share cluster 0; within one chunk, below, 0.9 + 0.2 beats 0.1 + 0.8.
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.9, 0.1}, {0.8, 0.2}}, {0, 1}), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.9, 0.1}, {0.8, 0.2}}, {0, 0}), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{}, {}}, {4, 4}), (std::vector<int64_t>{-2, -2}));
    // Interleaved chunks are grouped, each group in row order.
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.9, 0.1}, {0.9, 0.2}, {0.8, 0.7}, {0.1, 0.3}}, {5, 2, 5, 2}),
              (std::vector<int64_t>{0, 0, 1, 1}));
}
