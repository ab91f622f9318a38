#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

// Per chunk, the maximum-score one-to-one assignment of that chunk's rows (local
// speakers) to clusters, so two local speakers of one window never share a cluster.
struct ConstrainedClusterAssignment {
    // One chosen cluster per score row, or −2 for a row that got none (more rows in its
    // chunk than clusters). `chunkIndices` names the chunk of every row.
    static std::vector<int64_t> assign(const std::vector<std::vector<double>>& scores, const std::vector<int64_t>& chunkIndices);
};

} // namespace kelvane
