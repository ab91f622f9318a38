#pragma once

#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <vector>

namespace kelvane {

// The warm start of offline clustering: centroid-linkage agglomerative clustering of
// unit-length embeddings, cut at a distance threshold from the root down.
struct AHCClustering {
    AppLogger logger{"OfflineAHC"};

    // One label per row, numbered 0.. by first appearance. Never fails: a failure of the
    // linkage routine is logged and answered with one cluster per row.
    std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

    // Labels from a dendrogram of `count` leaves (4 values per merge): a subtree whose top
    // merge distance is at most the threshold is one cluster. Labels are in the order the
    // walk meets them; `remapClusterIds` renumbers them.
    static std::vector<int64_t> assignmentsFromDendrogram(const std::vector<double>& dendrogram, int64_t count,
                                                          double distanceThreshold);
    static std::vector<int64_t> remapClusterIds(const std::vector<int64_t>& labels);
    // NaN gives 0, values outside [0, 2] are clamped (centroids of unit vectors are at most 2 apart).
    double clampDistanceThreshold(double threshold) const;
};

} // namespace kelvane
