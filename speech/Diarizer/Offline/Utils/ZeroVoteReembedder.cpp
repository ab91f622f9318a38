/*
 * Two stateless steps for frames where one speaker is counted but no cluster has any activation.
 * The first gathers such frames into half-open runs that last long enough; the second compares an
 * embedding with the centroids by cosine similarity and gives the index of the best one.
 */
#include "speech/Diarizer/Offline/Utils/ZeroVoteReembedder.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

std::vector<std::pair<int64_t, int64_t>> ZeroVoteReembedder::detectRuns(const std::vector<int64_t>& speakerCountPerFrame,
                                                                        const std::vector<double>& activationSums, size_t clusterCount,
                                                                        double frameDuration, double minDurationSeconds) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    // Written as a negation so that a NaN duration is rejected along with zero and negative ones.
    if (!(frameDuration > 0)) return runs;
    const size_t activationRows = clusterCount > 0 ? activationSums.size() / clusterCount : 0;
    // Integer division drops a partial last row, so the shorter of the two inputs bounds every
    // read.
    const size_t n = std::min(speakerCountPerFrame.size(), activationRows);
    auto isZeroVote = [&](size_t frame) {
        if (speakerCountPerFrame[frame] != 1) return false;
        const double* row = activationSums.data() + frame * clusterCount;
        return std::all_of(row, row + clusterCount, [](double value) { return value == 0.0; });
    };
    auto keep = [&](size_t first, size_t end) {
        // With 0.25 s frames and a 1 s minimum, four frames are kept and three are dropped.
        if (static_cast<double>(end - first) * frameDuration >= minDurationSeconds) {
            runs.emplace_back(static_cast<int64_t>(first), static_cast<int64_t>(end));
        }
    };
    size_t frame = 0;
    while (frame < n) {
        if (!isZeroVote(frame)) {
            ++frame;
            continue;
        }
        const size_t first = frame;
        while (frame < n && isZeroVote(frame)) ++frame;
        // Also reached when a run extends to the last frame, so a trailing run needs no separate
        // handling.
        keep(first, frame);
    }
    return runs;
}

std::optional<ZeroVoteReembedder::Assignment> ZeroVoteReembedder::assignment(const std::vector<double>& embedding,
                                                                             const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](double value) { return std::isfinite(value); })) {
        return std::nullopt;
    }
    double embeddingNorm = 0.0;
    for (double value : embedding) embeddingNorm += value * value;
    Assignment result;
    result.similarities.reserve(centroids.size());
    for (const auto& centroid : centroids) {
        if (centroid.size() != embedding.size()) return std::nullopt;
        double dot = 0.0, centroidNorm = 0.0;
        for (size_t d = 0; d < centroid.size(); ++d) {
            dot += embedding[d] * centroid[d];
            centroidNorm += centroid[d] * centroid[d];
        }
        // A zero vector on either side makes this 0/0, a NaN, which rejects the whole assignment
        // and not just this centroid.
        const double similarity = dot / std::sqrt(embeddingNorm * centroidNorm);
        if (!std::isfinite(similarity)) return std::nullopt;
        result.similarities.push_back(similarity);
    }
    for (size_t k = 1; k < result.similarities.size(); ++k) {
        // Strictly greater, so the earlier centroid keeps a tie: 0.4, 0.9, 0.9 gives index 1.
        if (result.similarities[k] > result.similarities[static_cast<size_t>(result.clusterIndex)]) {
            result.clusterIndex = static_cast<int64_t>(k);
        }
    }
    return result;
}

} // namespace kelvane
