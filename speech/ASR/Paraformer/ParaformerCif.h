#pragma once

#include <vector>

namespace kelvane {

// Continuous integrate-and-fire over encoder rows and their weights.
struct ParaformerCif {
    ParaformerCif() = delete;

    struct Result {
        std::vector<std::vector<float>> embeds; // one per fired token, in firing order
        std::vector<int> fireFrames;            // the frame each token fired at; the row count for the tail
    };

    // The alphas are summed row by row; each time the sum reaches the threshold a token fires
    // and the alpha-weighted sum of the rows since the previous fire becomes its embedding.
    // A silent row of weight `cifTailThreshold` follows the last. Every row must be as wide as
    // the first (512 wide with no rows) and `alphas` at least as long as `encRows`: anything
    // else throws std::invalid_argument.
    static Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows, const std::vector<float>& alphas);
};

} // namespace kelvane
