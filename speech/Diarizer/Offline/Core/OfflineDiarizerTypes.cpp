/*
 * Counts the clusters of a VBx result, either by mixture weight or by which cluster wins each row
 * of responsibilities.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"

#include <set>

namespace kelvane {

int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    int64_t count = 0;
    for (double weight : pi) {
        if (weight > activeClusterEpsilon) ++count;
    }
    return count;
}

int64_t VBxOutput::assignedClusterCount() const {
    std::set<size_t> winners;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        size_t best = 0;
        for (size_t k = 1; k < row.size(); ++k) {
            // The strict comparison keeps the earlier index: {0.4, 0.4, 0.2} is won by cluster 0.
            if (row[k] > row[best]) best = k;
        }
        winners.insert(best);
    }
    if (winners.empty()) return activeClusterCount();
    return static_cast<int64_t>(winners.size());
}

} // namespace kelvane
