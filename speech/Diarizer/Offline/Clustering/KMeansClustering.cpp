/*
 * Clusters vectors by scaling them to unit length, picking k random rows as starting centroids and
 * then alternating between labelling rows and averaging them. A single generator feeds the
 * starting shuffle, then the restarts of emptied clusters, so the order of its draws is part of
 * the result. The loop ends when a pass repeats the previous labels or the iteration limit is
 * reached. Requests for no clusters, or for at least as many as there are rows, are answered
 * without iterating.
 */
#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"

#include "speech/Shared/AppLogger.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace kelvane {

namespace {

const AppLogger& kMeansLogger() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

constexpr double kLargest = std::numeric_limits<double>::max();

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    // Rows of different lengths count as the largest finite distance, which can never pass the
    // strict comparison in assignToCentroids.
    if (a.size() != b.size()) return kLargest;
    double sum = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
        const double diff = a[k] - b[k];
        sum += diff * diff;
    }
    return sum;
}

std::vector<int64_t> assignToCentroids(const std::vector<std::vector<double>>& rows,
                                       const std::vector<std::vector<double>>& centroids) {
    std::vector<int64_t> labels(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        double best = kLargest;
        for (size_t c = 0; c < centroids.size(); ++c) {
            const double distance = squaredDistance(rows[i], centroids[c]);
            // Strictly less, so a tie goes to the lower centroid index. A row whose distances are
            // all NaN, infinite or kLargest keeps label 0.
            if (distance < best) {
                best = distance;
                labels[i] = static_cast<int64_t>(c);
            }
        }
    }
    return labels;
}

std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& rows, const std::vector<int64_t>& assignments,
                                                 int64_t k, size_t dimension, KMeansClustering::SeededRNG& rng) {
    std::vector<std::vector<double>> sums(static_cast<size_t>(k), std::vector<double>(dimension, 0.0));
    std::vector<int64_t> counts(static_cast<size_t>(k), 0);
    for (size_t i = 0; i < rows.size() && i < assignments.size(); ++i) {
        const int64_t label = assignments[i];
        // A row left out here adds to neither the sum nor the count, so the mean stays consistent.
        // It also keeps the sum loop from reading past a short row.
        if (label < 0 || label >= k || rows[i].size() < dimension) continue;
        ++counts[static_cast<size_t>(label)];
        auto& sum = sums[static_cast<size_t>(label)];
        for (size_t d = 0; d < dimension; ++d) sum[d] += rows[i][d];
    }
    // Ascending cluster order fixes which emptied cluster gets which random draw; another order
    // would change seeded results.
    for (size_t c = 0; c < sums.size(); ++c) {
        if (counts[c] > 0) {
            const double scale = 1.0 / static_cast<double>(counts[c]);
            for (double& value : sums[c]) value *= scale;
        } else if (!rows.empty()) {
            // An emptied cluster restarts at a random row.
            sums[c] = rows[static_cast<size_t>(rng.uniform(rows.size()))];
        }
    }
    return sums;
}

} // namespace

uint64_t KMeansClustering::SeededRNG::uniform(uint64_t bound) {
    // The high 64 bits of draw × bound are the result. With bound 10, the draw 2^63 + 1 gives
    // 5·2^64 + 10, so the result is 5.
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * bound;
    if (static_cast<uint64_t>(m) < bound) {
        // Draws whose low half is below t are repeated so that each result comes from equally many
        // draws. For bound 10, t is 6, so the draw 2^63 (low half 0) is rejected. The division is
        // reached only when the low half is below bound.
        const uint64_t t = (0 - bound) % bound; // (2^64 − bound) mod bound
        while (static_cast<uint64_t>(m) < t) m = static_cast<unsigned __int128>(next()) * bound;
    }
    return static_cast<uint64_t>(m >> 64);
}

std::vector<std::vector<double>> KMeansClustering::normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings) {
    std::vector<std::vector<double>> result = embeddings;
    for (auto& row : result) {
        double sumOfSquares = 0.0;
        for (double value : row) sumOfSquares += value * value;
        const double length = std::sqrt(sumOfSquares);
        if (length > 1e-10) {
            const double scale = 1.0 / length;
            for (double& value : row) value *= scale;
        }
    }
    return result;
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                int64_t numClusters, int64_t maxIterations,
                                                                std::optional<uint64_t> seed) {
    const size_t n = embeddings.size();
    if (n == 0) return {};
    const size_t dimension = embeddings.front().size();
    if (dimension == 0) return {std::vector<int64_t>(n, 0), {}};
    const int64_t k = std::min<int64_t>(static_cast<int64_t>(n), numClusters);
    if (k <= 0) return {std::vector<int64_t>(n, 0), {}};
    // Each row becomes its own cluster: 3 rows and numClusters 5 give labels 0, 1, 2. The
    // centroids here are the rows as passed in, not scaled to unit length as on the iterating
    // path. Past this point k < n holds.
    if (numClusters >= static_cast<int64_t>(n)) {
        std::vector<int64_t> identity(n);
        std::iota(identity.begin(), identity.end(), 0);
        return {identity, embeddings};
    }

    SeededRNG rng(seed);
    const auto rows = normalizeEmbeddings(embeddings);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Taking the first k entries of a shuffled index list makes the starting centroids k different
    // rows, though their values may still coincide.
    rng.shuffle(order);
    std::vector<std::vector<double>> centroids;
    centroids.reserve(static_cast<size_t>(k));
    for (int64_t c = 0; c < k; ++c) centroids.push_back(rows[order[static_cast<size_t>(c)]]);

    std::vector<int64_t> labels(n, 0);
    if (maxIterations <= 0) return {labels, centroids};
    for (int64_t w = 1;; ++w) {
        auto assigned = assignToCentroids(rows, centroids);
        // The first pass compares with all zeros, so a first assignment of all zeros
        // (always so for k = 1) ends at once with the initial centroids.
        if (assigned == labels) return {assigned, centroids};
        centroids = updateCentroids(rows, assigned, k, dimension, rng);
        if (w >= 82) kMeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(w));
        // Centroids were just recomputed from these labels, so the pair matches, but the rows are
        // not labelled again against the new centroids.
        if (w == maxIterations) return {assigned, centroids};
        labels = std::move(assigned);
    }
}

} // namespace kelvane
