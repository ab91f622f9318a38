/*
 * Splices two token streams at their overlap by dynamic programming. Run lengths are built one row
 * at a time over the prefix's tail and the suffix's head, and the end of the longest run gives the
 * cut point in both streams.
 */
#include "speech/ASR/Shared/TokenStreamMerge.h"

#include <algorithm>

namespace kelvane {

std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix, std::size_t windowTokens,
                                   std::size_t minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const std::size_t tailLength = std::min(windowTokens, prefix.size());
    const std::size_t headLength = std::min(windowTokens, suffix.size());
    const std::size_t tailStart = prefix.size() - tailLength;

    // One row of the run-length table: runs[j + 1] is the run ending at tail[i], head[j].
    std::vector<std::size_t> runs(headLength + 1, 0), previous(headLength + 1, 0);
    std::size_t best = 0, bestTailEnd = 0, bestHeadEnd = 0;
    for (std::size_t i = 0; i < tailLength; ++i) {
        std::swap(runs, previous);
        runs[0] = 0;
        for (std::size_t j = 0; j < headLength; ++j) {
            // A match extends the run on the diagonal, a mismatch restarts it. With prefix 5 6 7,
            // suffix 6 7 8, a window of 3 and minMatch 2, the pair 7,7 reaches 2 and the result is
            // 5 6 7 8.
            runs[j + 1] = prefix[tailStart + i] == suffix[j] ? previous[j] + 1 : 0;
            if (runs[j + 1] > best) {
                best = runs[j + 1];
                bestTailEnd = tailStart + i + 1;
                bestHeadEnd = j + 1;
            }
        }
    }
    std::vector<int> merged;
    // The zero test matters when minMatch is 0: with no common token both cut points are still 0,
    // and splicing would drop the whole prefix.
    if (best < minMatch || best == 0) {
        merged.reserve(prefix.size() + suffix.size());
        merged.insert(merged.end(), prefix.begin(), prefix.end());
        merged.insert(merged.end(), suffix.begin(), suffix.end());
        return merged;
    }
    merged.reserve(bestTailEnd + suffix.size() - bestHeadEnd);
    merged.insert(merged.end(), prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(bestTailEnd));
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(bestHeadEnd), suffix.end());
    return merged;
}

} // namespace kelvane
