#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvane {

// Projects 256-value speaker embeddings into the 128-value PLDA space through the
// `PldaRho` model, in batches, and carries the PLDA variances psi that VBx uses.
//
// Model contract: input "embeddings" [B, 256] float32 (B ≤ 32); output "rho" holding at
// least B × 128 values, row b at offset 128·b.
class PLDATransform {
public:
    static constexpr int64_t embeddingDimension = 256;
    static constexpr int64_t rhoDimension = 128;
    static constexpr int64_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<const tolvek::ml::MLModel> pldaRhoModel, std::vector<double> psi);

    const std::vector<double>& phiParameters() const { return psi; }

    // One rho row per embedding, in order. Every embedding must hold 256 values. Honours
    // the task's cancellation before the first batch and between batches.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
    std::vector<double> transform(const std::vector<float>& embedding) const;
    // Cosine similarity of two rho rows; 0 for a wrong length or a zero row.
    double score(const std::vector<double>& a, const std::vector<double>& b) const;

    std::shared_ptr<const tolvek::ml::MLModel> pldaRhoModel;
    std::vector<double> psi;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer; // shared by copies
    AppLogger logger{"OfflinePLDA"};

private:
    void performWarmup() const;
    std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings, size_t begin,
                                                    size_t count) const;
};

} // namespace kelvane
