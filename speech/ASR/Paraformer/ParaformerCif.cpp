/*
 * Turns weighted encoder rows into one embedding per token by splitting a row's weight wherever
 * the running sum crosses the threshold. Inputs are checked first, so the inner loops can index
 * every row up to the common width.
 */
#include "speech/ASR/Paraformer/ParaformerCif.h"

#include "speech/ASR/Paraformer/ParaformerConfig.h"

#include <stdexcept>

namespace kelvane {

ParaformerCif::Result ParaformerCif::integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                                    const std::vector<float>& alphas) {
    if (alphas.size() < encRows.size()) throw std::invalid_argument("integrate-and-fire needs one alpha per encoder row");
    const std::size_t dim = encRows.empty() ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows.front().size();
    for (const auto& row : encRows)
        if (row.size() != dim) throw std::invalid_argument("integrate-and-fire needs encoder rows of one width");

    Result result;
    float sum = 0.0f;
    std::vector<float> accumulator(dim, 0.0f);
    for (std::size_t i = 0; i < encRows.size(); ++i) {
        const float a = alphas[i];
        const std::vector<float>& row = encRows[i];
        sum += a;
        if (sum < ParaformerConfig::cifThreshold) {
            for (std::size_t j = 0; j < dim; ++j) accumulator[j] += a * row[j];
            continue;
        }
        const float remainder = sum - ParaformerConfig::cifThreshold;
        // The part of this weight that brings the sum exactly to 1; the rest opens the next token.
        // With 0.7 gathered and a weight of 0.5, 0.3 goes here and 0.2 carries over.
        const float used = a - remainder;
        for (std::size_t j = 0; j < dim; ++j) accumulator[j] += used * row[j];
        result.embeds.push_back(std::move(accumulator));
        result.fireFrames.push_back(static_cast<int>(i));
        const float rest = a - used;
        // The move above leaves the vector unspecified, so its width must be restored before it is
        // indexed again.
        accumulator.assign(dim, 0.0f);
        for (std::size_t j = 0; j < dim; ++j) accumulator[j] = rest * row[j];
        sum = remainder;
    }
    sum += ParaformerConfig::cifTailThreshold;
    // A leftover of 0.6 reaches 1.05 and fires; 0.5 stops at 0.95 and is dropped.
    if (sum >= ParaformerConfig::cifThreshold) {
        result.embeds.push_back(std::move(accumulator));
        result.fireFrames.push_back(static_cast<int>(encRows.size()));
    }
    return result;
}

} // namespace kelvane
