#pragma once

#include <optional>
#include <vector>

namespace kelvane {

// One answer of the joint network.
struct TdtJointDecision {
    int token = 0;                                // "token_id"
    float probability = 0;                        // "token_prob"
    int durationBin = 0;                          // "duration"
    std::optional<std::vector<int>> topKIds;      // "top_k_ids"; with topKLogits or not at all
    std::optional<std::vector<float>> topKLogits; // "top_k_logits"
};

} // namespace kelvane
