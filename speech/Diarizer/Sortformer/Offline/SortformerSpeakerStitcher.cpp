/*
 * Matches the speaker columns of a new window to those gathered so far. alignment sums the
 * products of each column pair over the shared frames, and permute scores each possible assignment
 * from those sums. The work grows as S!, which is 24 assignments for four speakers.
 */
#include "speech/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.h"

#include <numeric>
#include <utility>

namespace kelvane {

void SortformerSpeakerStitcher::permute(std::vector<int64_t>& p, int64_t depth, const std::vector<float>& scores, int64_t S,
                                        float& bestScore, std::vector<int64_t>& best) {
    if (depth == S) {
        float score = 0.0f;
        for (int64_t i = 0; i < S; ++i) score += scores[static_cast<size_t>(i * S + p[static_cast<size_t>(i)])];
        if (score > bestScore) {
            bestScore = score;
            best = p;
        }
        return;
    }
    for (int64_t k = 0; k < S - depth; ++k) {
        if (k == 0) {
            permute(p, depth + 1, scores, S, bestScore, best);
            continue;
        }
        // The swap is undone after the recursion, so the next k starts from the same order.
        std::swap(p[static_cast<size_t>(depth)], p[static_cast<size_t>(depth + k)]);
        permute(p, depth + 1, scores, S, bestScore, best);
        std::swap(p[static_cast<size_t>(depth)], p[static_cast<size_t>(depth + k)]);
    }
}

std::vector<int64_t> SortformerSpeakerStitcher::alignment(std::span<const float> global, std::span<const float> window, int64_t frames,
                                                          int64_t numSpeakers) {
    const int64_t S = numSpeakers, N = frames;
    std::vector<int64_t> identity(static_cast<size_t>(std::max<int64_t>(S, 0)));
    std::iota(identity.begin(), identity.end(), 0);
    // Short blocks return here, so the indexing below stays in range.
    if (N <= 0 || S == 0 || static_cast<int64_t>(global.size()) < N * S || static_cast<int64_t>(window.size()) < N * S)
        return identity;

    std::vector<float> scores(static_cast<size_t>(S * S), 0.0f);
    for (int64_t t = 0; t < N; ++t)
        for (int64_t i = 0; i < S; ++i) {
            const float g = global[static_cast<size_t>(t * S + i)];
            if (g == 0.0f) continue;
            for (int64_t j = 0; j < S; ++j) scores[static_cast<size_t>(i * S + j)] += g * window[static_cast<size_t>(t * S + j)];
        }

    std::vector<int64_t> p = identity, best = identity;
    float bestScore = -3.4028235e38f;
    permute(p, 0, scores, S, bestScore, best);
    std::vector<int64_t> mapping(static_cast<size_t>(S));
    // Inverts the result, since best runs from global to window column. A best of {2, 0, 1} gives
    // the mapping {1, 2, 0}.
    for (int64_t i = 0; i < S; ++i) mapping[static_cast<size_t>(best[static_cast<size_t>(i)])] = i;
    return mapping;
}

} // namespace kelvane
