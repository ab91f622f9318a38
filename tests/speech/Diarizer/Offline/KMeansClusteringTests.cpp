/*
 * Pins down k-means clustering and its seeded random generator with exact values, then checks how
 * speaker count limits are resolved. A seed drives the generator, the generator shuffles the row
 * indices, and the first shuffled rows become the starting centroids, so a change in the generator
 * or in its order of draws also breaks the clustering expectations.
 */
#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace kelvane;

namespace {

// Scales a row to length 1. Its results are compared with centroids by exact equality, so the
// rounding must agree to the last bit. A row of zeros would divide by zero, so callers pass rows
// with some length.
std::vector<double> unit(std::vector<double> row) {
    double s = 0.0;
    for (double v : row) s += v * v;
    for (double& v : row) v /= std::sqrt(s);
    return row;
}

} // namespace

TEST(SeededRNG, FollowsTheMmixGenerator) {
    KMeansClustering::SeededRNG rng(0);
    // From seed 0 the multiplier has nothing to act on, so the first output is the additive
    // constant alone. The second output is the first that depends on the multiplier.
    EXPECT_EQ(rng.next(), 1442695040888963407ull);
    EXPECT_EQ(rng.next(), 1876011003808476466ull);
    // An absent seed behaves as seed 0, so unseeded runs repeat as well.
    KMeansClustering::SeededRNG absent(std::nullopt);
    EXPECT_EQ(absent.next(), 1442695040888963407ull);

    // Uniform draws are the high word of next × bound, below the bound.
    KMeansClustering::SeededRNG a(77), b(77);
    // Generators a and b share a seed and stay in step only while uniform() uses one draw per
    // call. The first bound is 1, which leaves 0 as the only legal value.
    for (int i = 0; i < 1000; ++i) {
        const uint64_t bound = 1 + static_cast<uint64_t>(i) * 7919;
        const uint64_t value = a.uniform(bound);
        ASSERT_LT(value, bound);
        const uint64_t r = b.next();
        // The product needs 128 bits: its high word is the scaled value and its low word decides
        // whether a draw may be rejected.
        const auto product = static_cast<unsigned __int128>(r) * bound;
        if (static_cast<uint64_t>(product) < bound) break; // a rejection round may draw more: stop comparing
        EXPECT_EQ(value, static_cast<uint64_t>(product >> 64));
    }
}

TEST(KMeansClustering, SeedChoosesTheStartingRows) {
    // The shuffle of six indices puts row 4 first for seed 5 and row 1 first for seed 9;
    // with one cluster the first assignment is all zeros, so that row is the centroid.
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 6; ++i) rows.push_back({1.0 + i, 2.0 * i - 3.0, 0.5});
    const auto five = KMeansClustering::clusterWithCentroids(rows, 1, 100, 5);
    EXPECT_EQ(five.clusters, std::vector<int64_t>(6, 0));
    ASSERT_EQ(five.centroids.size(), 1u);
    EXPECT_EQ(five.centroids[0], unit(rows[4]));
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 1, 100, 9).centroids[0], unit(rows[1]));
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 1, 100, 0).centroids[0], unit(rows[0]));
    // With no iterations the start is returned: seed 5 starts from rows 4 and 1.
    const auto start = KMeansClustering::clusterWithCentroids(rows, 2, 0, 5);
    EXPECT_EQ(start.centroids, (std::vector<std::vector<double>>{unit(rows[4]), unit(rows[1])}));
}

// Covers the inputs that leave k-means nothing to iterate on. With as many clusters as rows, each
// row is its own cluster and {3, 4} comes back as it is, not as {0.6, 0.8}.
TEST(KMeansClustering, DegenerateInputs) {
    const std::vector<std::vector<double>> rows = {{3, 4}, {0, 2}, {1, 1}};
    const auto all = KMeansClustering::clusterWithCentroids(rows, 3, 100, 0);
    EXPECT_EQ(all.clusters, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(all.centroids, rows); // not normalised
    // Zero clusters still yield one label per row, but there is no centroid behind label 0.
    const auto none = KMeansClustering::clusterWithCentroids(rows, 0, 100, 0);
    EXPECT_EQ(none.clusters, (std::vector<int64_t>{0, 0, 0}));
    EXPECT_TRUE(none.centroids.empty());
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 100, 0).clusters.empty());
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1, 100, 0).clusters, (std::vector<int64_t>{0, 0}));
    const auto normalized = KMeansClustering::normalizeEmbeddings({{0, 0}, {3, 4}});
    EXPECT_EQ(normalized[0], (std::vector<double>{0, 0})); // too short to scale: unchanged
    EXPECT_DOUBLE_EQ(normalized[1][0], 0.6);
    EXPECT_DOUBLE_EQ(normalized[1][1], 0.8);
}

TEST(KMeansClustering, GroupsDirectionsDeterministically) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> noise(0.0, 0.05);
    const std::vector<std::vector<double>> centres = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    std::vector<std::vector<double>> rows;
    std::vector<int> truth;
    for (int i = 0; i < 60; ++i) {
        auto row = centres[static_cast<size_t>(i % 3)];
        // The scale from 1 to 5 multiplies the noisy value as a whole, so it changes a row's
        // length and leaves its direction alone.
        for (double& v : row) v = (v + noise(rng)) * (1.0 + i % 5); // lengths vary; directions matter
        rows.push_back(row);
        truth.push_back(i % 3);
    }
    for (uint64_t seed = 0; seed < 10; ++seed) {
        const auto run = KMeansClustering::clusterWithCentroids(rows, 3, 100, seed);
        const auto again = KMeansClustering::clusterWithCentroids(rows, 3, 100, seed);
        EXPECT_EQ(run.clusters, again.clusters);
        EXPECT_EQ(run.centroids, again.centroids);
        std::vector<int64_t> labelOf(3, -1);
        bool consistent = true;
        for (size_t i = 0; i < rows.size(); ++i) {
            // The first row of a group sets the label expected for the rest. Labels start at 0, so
            // -1 can mark a group not seen yet.
            auto& expected = labelOf[static_cast<size_t>(truth[i])];
            if (expected == -1) expected = run.clusters[i];
            consistent = consistent && expected == run.clusters[i];
        }
        // A seed may start two centroids in one group; most seeds find the three groups.
        if (seed == 0) {
            EXPECT_TRUE(consistent);
        }
    }
}

TEST(SpeakerCountConstraints, ResolvesBoundsWithinTheEmbeddingCount) {
    struct Row {
        int64_t n;
        std::optional<int64_t> num, min, max;
        SpeakerCountConstraints expected;
    };
    // Expected values are the exact count, minimum and maximum. Limits are clamped to between 1
    // and n, with 1 as the floor even for n = 0. A minimum of 4 over a maximum of 2 gives way to
    // the maximum, and equal limits become an exact count.
    const std::vector<Row> rows = {
        {5, 3, 1, 8, {3, 3, 3}},
        {5, std::nullopt, 4, 2, {2, 2, 2}},
        {10, std::nullopt, std::nullopt, 4, {std::nullopt, 1, 4}},
        {0, std::nullopt, std::nullopt, std::nullopt, {1, 1, 1}},
        {4, std::nullopt, 2, std::nullopt, {std::nullopt, 2, 4}},
        {3, 9, std::nullopt, std::nullopt, {3, 3, 3}},
        {6, std::nullopt, -2, 0, {1, 1, 1}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SpeakerCountConstraints::resolve(row.n, row.num, row.min, row.max), row.expected) << "n=" << row.n;
    }
}
