/*
 * Groups embeddings by direction: rows are scaled to unit length, linked into a dendrogram by
 * centroid distance, and the tree is cut from the root down. `cluster` runs these stages in order
 * and passes the cut's labels through `remapClusterIds`, so the final numbers follow row order
 * instead of the order of the walk. The walk also tolerates malformed dendrograms: bad child
 * entries are dropped, and leaves it never reaches get labels of their own.
 */
#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"

#include "platform/text/FloatText.h"
#include "speech/Diarizer/Offline/Clustering/CentroidLinkage.h"

#include <cmath>
#include <map>
#include <numeric>

namespace kelvane {

namespace {

// Packs the rows into one row-major matrix, where (3, 4) becomes (0.6, 0.8). Short rows are padded
// with zeros, values past `dimension` are ignored, and an all-zero row stays zero. A NaN or
// infinite entry ends up as NaN, which makes the linkage report a failure.
std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, size_t dimension) {
    std::vector<double> matrix(rows.size() * dimension, 0.0);
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        double sumOfSquares = 0.0;
        for (size_t k = 0; k < dimension && k < row.size(); ++k) sumOfSquares += row[k] * row[k];
        const double scale = sumOfSquares > 0 ? 1.0 / std::sqrt(sumOfSquares) : 0.0;
        for (size_t k = 0; k < dimension && k < row.size(); ++k) matrix[r * dimension + k] = row[k] * scale;
    }
    return matrix;
}

// Converting a double outside the range of int64 is undefined, so range and wholeness are tested
// before the cast in `child`. Negative whole numbers pass here and are skipped by the walks.
bool representableNode(double value) {
    return std::isfinite(value) && value >= -9.0e18 && value <= 9.0e18 && value == std::floor(value);
}

} // namespace

double AHCClustering::clampDistanceThreshold(double threshold) const {
    // Tested first because NaN fails both comparisons below and would be returned unchanged. The 0
    // returned still lets merges at height 0 through the cut.
    if (std::isnan(threshold)) {
        logger.warning("Clustering threshold is NaN; disabling AHC merging");
        return 0.0;
    }
    if (threshold < 0 || threshold > 2) {
        logger.warning("Clustering threshold " + tolvek::text::swiftText(threshold) + " outside [0, 2]; clamping");
        return threshold < 0 ? 0.0 : 2.0;
    }
    return threshold;
}

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const {
    const size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const size_t dimension = embeddingFeatures.front().size();
    // Rows without coordinates cannot be told apart, so all share one cluster.
    if (dimension == 0) return std::vector<int64_t>(n, 0);
    if (n == 1) return {0};

    const auto matrix = normalizeFeatures(embeddingFeatures, dimension);
    // Each of the n − 1 merges takes four values: lower child, higher child, height and member
    // count. Three rows need 8 doubles.
    std::vector<double> dendrogram(4 * (n - 1), 0.0);
    const uint32_t status = fastcluster_compute_centroid_linkage(matrix.data(), n, dimension, dendrogram.data(), dendrogram.size());
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        std::vector<int64_t> singletons(n);
        std::iota(singletons.begin(), singletons.end(), 0);
        return singletons;
    }
    const double t = clampDistanceThreshold(threshold);
    return remapClusterIds(assignmentsFromDendrogram(dendrogram, static_cast<int64_t>(n), t));
}

// Leaves are nodes 0 to count − 1, and merge row r is node count + r. Take 3 leaves with rows (0,
// 1, 0.3, 2) and (2, 3, 0.9, 3), cut at 0.5. Root node 4 is too high and splits into 2 and 3; node
// 3 is popped first and gives leaves 0 and 1 label 0, then leaf 2 gets label 1.
std::vector<int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& dendrogram, int64_t count,
                                                              double distanceThreshold) {
    if (count < 1) return {};
    if (count == 1) return {0};
    const size_t n = static_cast<size_t>(count);
    std::vector<int64_t> labels(n, -1);
    int64_t nextLabel = 0;

    // Children of cluster node n + row. A child must be an earlier node, so even a
    // malformed dendrogram cannot send the walk round in a circle.
    auto child = [&](size_t row, size_t column) -> int64_t {
        const size_t index = 4 * row + column;
        if (index >= dendrogram.size() || !representableNode(dendrogram[index])) return -1;
        const auto value = static_cast<int64_t>(dendrogram[index]);
        return value < static_cast<int64_t>(n + row) ? value : -1;
    };
    auto labelSubtree = [&](int64_t top, int64_t label) {
        // An explicit stack instead of recursion, since a chain-like tree can be nearly as deep as
        // there are leaves.
        std::vector<int64_t> stack{top};
        while (!stack.empty()) {
            const int64_t node = stack.back();
            stack.pop_back();
            if (node < 0) continue;
            if (node < count) {
                labels[static_cast<size_t>(node)] = label;
                continue;
            }
            const size_t row = static_cast<size_t>(node) - n;
            stack.push_back(child(row, 0));
            stack.push_back(child(row, 1));
        }
    };

    // Starts at the last merge, which is the root: node 4 for 3 leaves.
    std::vector<int64_t> stack{2 * count - 2};
    while (!stack.empty()) {
        const int64_t node = stack.back();
        stack.pop_back();
        if (node < 0) continue;
        if (node >= count) {
            const size_t row = static_cast<size_t>(node) - n;
            const size_t heightIndex = 4 * row + 2;
            const double height = heightIndex < dendrogram.size() ? dendrogram[heightIndex] : NAN;
            // Centroid linkage can place a merge lower than one beneath it. Deciding at the
            // topmost merge within the threshold keeps that subtree whole, whatever heights lie
            // inside.
            if (height <= distanceThreshold) { // a NaN height always splits
                labelSubtree(node, nextLabel++);
            } else {
                const int64_t left = child(row, 0);
                const int64_t right = child(row, 1);
                if (left >= 0) stack.push_back(left);
                if (right >= 0) stack.push_back(right);
            }
        } else if (labels[static_cast<size_t>(node)] == -1) {
            // A leaf split off on its own; the test for −1 keeps the first label if a malformed
            // tree leads here twice.
            labels[static_cast<size_t>(node)] = nextLabel++;
        }
    }
    for (auto& label : labels) {
        if (label == -1) label = nextLabel++;
    }
    return labels;
}

std::vector<int64_t> AHCClustering::remapClusterIds(const std::vector<int64_t>& labels) {
    std::map<int64_t, int64_t> renumbered;
    std::vector<int64_t> result;
    result.reserve(labels.size());
    for (int64_t label : labels) {
        // The map's size is read before the insertion, so a new label gets the next free number
        // and a known one keeps its own: {5, 2, 5, 0} becomes {0, 1, 0, 2}.
        auto [it, inserted] = renumbered.emplace(label, static_cast<int64_t>(renumbered.size()));
        result.push_back(it->second);
    }
    return result;
}

} // namespace kelvane
