#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kelvane {

// Finds runs of frames where one speaker talks but no cluster voted, and picks the
// centroid a fresh embedding of such a run resembles most.
struct ZeroVoteReembedder {
    struct Assignment {
        int64_t clusterIndex = 0;
        std::vector<double> similarities; // cosine to every centroid, in centroid order
    };

    // Half-open frame ranges [first, end) of consecutive zero-vote frames (count exactly 1
    // and every activation exactly 0), ascending, lasting at least `minDurationSeconds`.
    // `activationSums` is row-major, one row of `clusterCount` values per frame.
    static std::vector<std::pair<int64_t, int64_t>> detectRuns(const std::vector<int64_t>& speakerCountPerFrame,
                                                               const std::vector<double>& activationSums, size_t clusterCount,
                                                               double frameDuration, double minDurationSeconds);

    // The first centroid of highest cosine similarity; nothing for an empty or non-finite
    // embedding, no centroids, a length mismatch or a non-finite similarity.
    static std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                                const std::vector<std::vector<double>>& centroids);
};

} // namespace kelvane
