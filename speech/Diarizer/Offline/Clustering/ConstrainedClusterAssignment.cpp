/*
 * Solves one assignment per chunk and scatters the chosen columns back to the callers' row
 * positions, using the row indices kept in each group.
 */
#include "speech/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"

#include "speech/Diarizer/HungarianAssignment.h"

#include <cstddef>
#include <map>

namespace kelvane {

std::vector<int64_t> ConstrainedClusterAssignment::assign(const std::vector<std::vector<double>>& scores,
                                                          const std::vector<int64_t>& chunkIndices) {
    // Rows beyond the end of chunkIndices join no group, so they keep this −2.
    std::vector<int64_t> result(scores.size(), -2);
    std::map<int64_t, std::vector<size_t>> groups;
    for (size_t row = 0; row < scores.size() && row < chunkIndices.size(); ++row) groups[chunkIndices[row]].push_back(row);
    for (const auto& [chunk, members] : groups) {
        std::vector<std::vector<double>> groupScores;
        groupScores.reserve(members.size());
        for (size_t member : members) groupScores.push_back(scores[member]);
        const auto columns = HungarianAssignment::maxScoreAssignment(groupScores);
        // Entry k of columns belongs to members[k], because groupScores was filled in members
        // order.
        for (size_t k = 0; k < members.size(); ++k) result[members[k]] = columns[k] >= 0 ? columns[k] : -2;
    }
    return result;
}

} // namespace kelvane
