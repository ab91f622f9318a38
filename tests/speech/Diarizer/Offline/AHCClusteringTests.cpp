/*
 * Checks centroid linkage clustering at two levels: the C-style function that writes a dendrogram,
 * and the class that cuts such a tree into labels. Dendrograms are tested against a slow reference
 * where the merge order is unique, and by replaying the merges where ties allow several right
 * answers. Both checks share one layout: four doubles per merge, holding the two node ids, the
 * distance and the member count. Points are nodes 0 to n - 1 and merge row r creates node n + r.
 * The random tests use fixed seeds, so the order of draws from a generator decides the data.
 */
#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"
#include "speech/Diarizer/Offline/Clustering/CentroidLinkage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace kelvane;

namespace {

using Rows = std::vector<std::vector<double>>;

std::vector<double> flatten(const Rows& rows) {
    std::vector<double> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return flat;
}

// Needs at least one row, since it reads rows.front() and sizes the output as 4 × (n - 1). The -7
// filler makes a cell that was never written show up as a wrong value. EXPECT is used because
// ASSERT cannot return from a function with a result.
std::vector<double> linkage(const Rows& rows) {
    const auto flat = flatten(rows);
    std::vector<double> dendrogram(4 * (rows.size() - 1), -7.0);
    EXPECT_EQ(
        fastcluster_compute_centroid_linkage(flat.data(), rows.size(), rows.front().size(), dendrogram.data(), dendrogram.size()), 0u);
    return dendrogram;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (size_t k = 0; k < a.size(); ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
    return sum;
}

// Centroid linkage the slow, obvious way: every step compares every pair of live
// clusters, whose centroids are recomputed as plain means of their members.
std::vector<double> naiveLinkage(const Rows& points) {
    const size_t n = points.size();
    // n points need n - 1 merges, so there are 2n - 1 nodes in all; 3 points give nodes 0 to 4.
    std::vector<std::vector<size_t>> members(2 * n - 1);
    std::vector<std::vector<double>> centroid(2 * n - 1);
    std::vector<bool> alive(2 * n - 1, false);
    for (size_t i = 0; i < n; ++i) {
        members[i] = {i};
        centroid[i] = points[i];
        alive[i] = true;
    }
    std::vector<double> dendrogram;
    for (size_t next = n; next < 2 * n - 1; ++next) {
        double best = std::numeric_limits<double>::infinity();
        size_t bestA = 0, bestB = 0;
        for (size_t a = 0; a < next; ++a) {
            if (!alive[a]) continue;
            for (size_t b = a + 1; b < next; ++b) {
                if (!alive[b]) continue;
                const double d = squaredDistance(centroid[a], centroid[b]);
                // The strict comparison keeps the first pair found in a tie, and b > a means the
                // smaller id is stored first. Distances stay squared until the row is written,
                // which does not change their order.
                if (d < best) {
                    best = d;
                    bestA = a;
                    bestB = b;
                }
            }
        }
        alive[bestA] = alive[bestB] = false;
        alive[next] = true;
        members[next] = members[bestA];
        members[next].insert(members[next].end(), members[bestB].begin(), members[bestB].end());
        // Averaging the original points again, rather than updating from the two old centroids,
        // keeps rounding errors from building up over the merges.
        centroid[next].assign(points[0].size(), 0.0);
        for (size_t m : members[next]) {
            for (size_t k = 0; k < points[0].size(); ++k) centroid[next][k] += points[m][k];
        }
        for (double& v : centroid[next]) v /= static_cast<double>(members[next].size());
        dendrogram.insert(dendrogram.end(), {double(bestA), double(bestB), std::sqrt(best), double(members[next].size())});
    }
    return dendrogram;
}

// Replays a dendrogram and checks that every merge joins two live clusters at the smallest
// centroid distance among all live pairs (any tie may be chosen), with the right sizes.
void expectValidCentroidLinkage(const Rows& points, const std::vector<double>& dendrogram) {
    const size_t n = points.size();
    // Sums and counts are stored instead of means, so a merge is a plain addition and the centre
    // is divided out when needed.
    std::vector<std::vector<double>> sum(2 * n - 1);
    std::vector<double> count(2 * n - 1, 0.0);
    std::vector<bool> alive(2 * n - 1, false);
    for (size_t i = 0; i < n; ++i) {
        sum[i] = points[i];
        count[i] = 1;
        alive[i] = true;
    }
    auto centre = [&](size_t node) {
        std::vector<double> c = sum[node];
        for (double& v : c) v /= count[node];
        return c;
    };
    for (size_t row = 0; row + 1 < n; ++row) {
        const auto a = static_cast<size_t>(dendrogram[4 * row]);
        const auto b = static_cast<size_t>(dendrogram[4 * row + 1]);
        const size_t node = n + row;
        // These three checks come before any distance is computed: they keep both ids within the
        // nodes created so far and reject a cluster that was already merged, whose centre would be
        // meaningless.
        ASSERT_LT(a, b) << "row " << row;
        ASSERT_LT(b, node) << "row " << row;
        ASSERT_TRUE(alive[a] && alive[b]) << "row " << row;
        double best = std::numeric_limits<double>::infinity();
        for (size_t x = 0; x < node; ++x) {
            for (size_t y = x + 1; y < node; ++y) {
                if (alive[x] && alive[y]) best = std::min(best, squaredDistance(centre(x), centre(y)));
            }
        }
        const double merged = squaredDistance(centre(a), centre(b));
        // Compares distances, not ids, so whichever of several tied pairs was merged passes.
        EXPECT_NEAR(merged, best, 1e-9) << "row " << row << " did not merge a closest pair";
        EXPECT_NEAR(dendrogram[4 * row + 2], std::sqrt(merged), 1e-9) << "row " << row;
        EXPECT_EQ(dendrogram[4 * row + 3], count[a] + count[b]) << "row " << row;
        sum[node] = sum[a];
        for (size_t k = 0; k < sum[node].size(); ++k) sum[node][k] += sum[b][k];
        count[node] = count[a] + count[b];
        alive[a] = alive[b] = false;
        alive[node] = true;
    }
}

Rows randomPoints(std::mt19937_64& rng, size_t n, size_t d) {
    std::normal_distribution<double> normal;
    Rows rows(n, std::vector<double>(d));
    for (auto& row : rows) {
        for (double& v : row) v = normal(rng);
    }
    return rows;
}

} // namespace

// Points drawn from a continuous distribution practically never tie, so the merge order is unique
// and ids and sizes must match exactly. Only the distance, at index 2 of each group of four, gets
// a tolerance for rounding.
TEST(CentroidLinkage, MatchesTheNaiveReferenceOnRandomPoints) {
    std::mt19937_64 rng(42);
    for (size_t n : {2, 3, 5, 17, 40, 73}) {
        for (size_t d : {1, 3, 16}) {
            SCOPED_TRACE("n=" + std::to_string(n) + " d=" + std::to_string(d));
            const auto points = randomPoints(rng, n, d);
            const auto got = linkage(points);
            const auto want = naiveLinkage(points);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                if (i % 4 == 2) {
                    EXPECT_NEAR(got[i], want[i], 1e-9) << "value " << i;
                } else {
                    EXPECT_EQ(got[i], want[i]) << "value " << i;
                }
            }
        }
    }
}

TEST(CentroidLinkage, MergesAClosestPairAtEveryStepWithTiesAndDuplicates) {
    std::mt19937_64 rng(7);
    // Integer grid points: many equal distances. Duplicates: exact copies of a few points.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::uniform_int_distribution<int> coordinate(0, 3);
        // A 4 × 4 grid has 16 positions, so among 30 points at least 14 repeat an earlier one.
        Rows grid(30, std::vector<double>(2));
        for (auto& row : grid) {
            for (double& v : row) v = coordinate(rng);
        }
        expectValidCentroidLinkage(grid, linkage(grid));

        auto base = randomPoints(rng, 6, 4);
        Rows duplicates;
        // Five copies of 6 points make 30 rows, and 24 of the 29 merges join identical points at
        // distance 0.
        for (int copy = 0; copy < 5; ++copy) duplicates.insert(duplicates.end(), base.begin(), base.end());
        std::shuffle(duplicates.begin(), duplicates.end(), rng);
        expectValidCentroidLinkage(duplicates, linkage(duplicates));
    }
}

// The copies merge first at distance 0 into node 3. Point 2 then joins it at the square root of 2,
// and is listed first because 2 < 3.
TEST(CentroidLinkage, DuplicatePointsFromTheExample) {
    const auto dendrogram = linkage({{1, 0}, {1, 0}, {0, 1}});
    const std::vector<double> expected = {0, 1, 0, 2, 2, 3, 1.4142135623730951, 3};
    EXPECT_EQ(dendrogram, expected);
}

TEST(CentroidLinkage, StatusCodes) {
    const std::vector<double> features(3 * 2, 1.0);
    std::vector<double> dendrogram(8, -1.0);
    const size_t big = size_t{1} << 31;
    struct Row {
        const char* what;
        const double* features;
        size_t count, dimension;
        double* dendrogram;
        size_t capacity;
        uint32_t status;
    };
    // The rows also fix the order of the checks. A null pointer is reported even for count 0,
    // count 0 succeeds even with dimension 0, and an oversized count gives 2 although the buffer
    // is too small for it as well. Three points need 4 × 2 = 8 values, so 7 is one short, while a
    // single point needs none.
    const std::vector<Row> rows = {
        {"null features", nullptr, 3, 2, dendrogram.data(), 8, 1},
        {"null dendrogram", features.data(), 3, 2, nullptr, 8, 1},
        {"null before count 0", nullptr, 0, 2, dendrogram.data(), 8, 1},
        {"count 0", features.data(), 0, 0, dendrogram.data(), 0, 0},
        {"dimension 0", features.data(), 3, 0, dendrogram.data(), 8, 1},
        {"count too large", features.data(), big, 2, dendrogram.data(), 8, 2},
        {"dimension too large", features.data(), 3, big, dendrogram.data(), 8, 2},
        {"capacity 4N-5", features.data(), 3, 2, dendrogram.data(), 7, 3},
        {"count 1", features.data(), 1, 2, dendrogram.data(), 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Refilled for each row so that a write by one case cannot hide in or spill into the next.
        std::fill(dendrogram.begin(), dendrogram.end(), -1.0);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(row.features, row.count, row.dimension, row.dendrogram, row.capacity),
                  row.status);
        EXPECT_EQ(dendrogram, std::vector<double>(8, -1.0)); // nothing written
    }
    std::vector<double> nanFeatures = {0, 0, 1, NAN, 2, 2};
    EXPECT_EQ(fastcluster_compute_centroid_linkage(nanFeatures.data(), 3, 2, dendrogram.data(), 8), 5u);
    EXPECT_EQ(dendrogram, std::vector<double>(8, -1.0));
}

TEST(AHCClustering, CutsTheTreeAtTheThreshold) {
    const AHCClustering ahc;
    const Rows example = {{1, 0}, {1, 0}, {0, 1}};
    // The third row is 1.414 away from the two equal ones, so 0.6 keeps it apart and 1.5 in the
    // next check lets it in.
    EXPECT_EQ(ahc.cluster(example, 0.6), (std::vector<int64_t>{0, 0, 1}));
    EXPECT_EQ(ahc.cluster(example, 1.5), (std::vector<int64_t>{0, 0, 0}));
    // Only direction counts: (5, 0) and (7, 0) are 2 apart as given, yet share a label at 0.6.
    EXPECT_EQ(ahc.cluster({{5, 0}, {0, 3}, {7, 0}}, 0.6), (std::vector<int64_t>{0, 1, 0}));  // first appearance
    EXPECT_EQ(ahc.cluster(example, NAN), (std::vector<int64_t>{0, 0, 1}));                   // only distance 0 joins
    EXPECT_EQ(ahc.cluster({{1, 0}, {0, 1}, {-1, 0}}, 3.0), (std::vector<int64_t>{0, 0, 0})); // clamped to 2
    EXPECT_EQ(ahc.cluster({}, 0.6), std::vector<int64_t>{});
    EXPECT_EQ(ahc.cluster({{1, 2}}, 0.6), std::vector<int64_t>{0});
    // Rows without dimensions have nothing to tell them apart and end in one cluster.
    EXPECT_EQ(ahc.cluster({{}, {}}, 0.6), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(ahc.cluster({{0, 0}, {1, 0}, {1, 0.01}}, 0.6), (std::vector<int64_t>{0, 1, 1})); // zero row is clustered
    EXPECT_EQ(ahc.cluster({{1, 0}, {NAN, 1}, {1, 0}}, 0.6), (std::vector<int64_t>{0, 1, 2}));  // failure: singletons
}

// In 32 dimensions random centres point in nearly perpendicular directions, about 1.4 apart at
// unit length, while noise of 0.05 moves a row's direction by far less than 0.6.
TEST(AHCClustering, SeparatesDirectionsOfWellSeparatedSpeakers) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    const auto centres = randomPoints(rng, 3, 32);
    Rows rows;
    std::vector<int64_t> truth;
    std::uniform_int_distribution<int> pick(0, 2);
    for (int i = 0; i < 150; ++i) {
        const int speaker = pick(rng);
        auto row = centres[static_cast<size_t>(speaker)];
        for (double& v : row) v += noise(rng);
        rows.push_back(row);
        truth.push_back(speaker);
    }
    const auto labels = AHCClustering{}.cluster(rows, 0.6);
    ASSERT_EQ(labels.size(), truth.size());
    // Label numbers follow first appearance and need not equal the speaker index, so the test
    // compares whether each pair of rows is together in both lists.
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t j = 0; j < rows.size(); ++j) {
            EXPECT_EQ(labels[i] == labels[j], truth[i] == truth[j]) << i << " " << j;
        }
    }
}

// Centroid linkage can merge at a smaller distance than an earlier merge: three points with sides
// of 1 join at 1 and then at 0.87. The cut therefore starts at the root, and 0.4 within 0.5 takes
// in all four points without looking at the 0.9 below.
TEST(AHCClustering, DendrogramCutTestsOnlyTheTopOfEachSubtree) {
    // Four points; node 5 = {2, 3} lies above the threshold but sits below node 6 at 0.4.
    const std::vector<double> dendrogram = {0, 1, 0.1, 2, 2, 3, 0.9, 2, 4, 5, 0.4, 4};
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(dendrogram, 4, 0.5), (std::vector<int64_t>{0, 0, 0, 0}));
    // A NaN distance never counts as within the threshold, so the root is split even at 2.0, and
    // its children at 0.1 and 0.2 become the two clusters. Remapping numbers them by first
    // appearance, so the check does not depend on the raw ids.
    const std::vector<double> nanTop = {0, 1, 0.1, 2, 2, 3, 0.2, 2, 4, 5, NAN, 4};
    const auto labels = AHCClustering::remapClusterIds(AHCClustering::assignmentsFromDendrogram(nanTop, 4, 2.0));
    EXPECT_EQ(labels, (std::vector<int64_t>{0, 0, 1, 1}));
}
