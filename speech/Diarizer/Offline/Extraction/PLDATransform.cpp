/*
 * Projects speaker embeddings into PLDA space by running a model over them in batches. The public
 * transform checks every length, tries a warmup run, then feeds slices to transformBatch and joins
 * the rows in input order. The single-embedding overload goes through the same path, and score
 * compares two projected rows. The model and the memory optimizer are held by shared pointers, so
 * copies of the object use the same ones.
 */
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Utils/Cosine.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <cmath>

namespace kelvane {

using tolvek::ml::MLMultiArrayDataType;

PLDATransform::PLDATransform(std::shared_ptr<const tolvek::ml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel(std::move(pldaRhoModel)), psi(std::move(psi)), memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {}

// Runs the model once on a single all-zero embedding and discards the result. The pooled buffer is
// requested under the same key each time, so it is zeroed before use.
void PLDATransform::performWarmup() const {
    auto buffer = memoryOptimizer->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                   {1, embeddingDimension}, MLMultiArrayDataType::float32);
    reset(buffer, 0.0);
    ZeroCopyDiarizerFeatureProvider input({{"embeddings", MLFeatureValue(buffer)}});
    pldaRhoModel->prediction(input);
}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) const {
    if (embeddings.empty()) return {};
    // All lengths are checked before the model runs, so one wrong embedding fails the call without
    // partial work.
    for (const auto& embedding : embeddings) {
        if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " + std::to_string(embedding.size()));
        }
    }
    // Warmup is optional: a standard exception is logged and the real batches still run, where a
    // lasting model failure would surface.
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    // 70 embeddings give batches starting at 0, 32 and 64, holding 32, 32 and 6 rows. The last
    // batch is passed at its true size, without padding.
    for (size_t begin = 0; begin < embeddings.size(); begin += maxBatchSize) {
        TaskCancellation::check();
        const size_t count = std::min<size_t>(maxBatchSize, embeddings.size() - begin);
        auto batch = transformBatch(embeddings, begin, count);
        for (auto& row : batch) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings, size_t begin,
                                                               size_t count) const {
    const auto B = static_cast<int64_t>(count);
    if (B > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " +
                                                        std::to_string(B));
    }
    if (B == 0) return {};
    auto input = memoryOptimizer->createAlignedArray({B, embeddingDimension}, MLMultiArrayDataType::float32);
    for (size_t b = 0; b < count; ++b) {
        // Row b starts at flat offset 256·b, so row 2 starts at 512. This relies on transform
        // having checked that each embedding holds exactly 256 values.
        memoryOptimizer->optimizedCopy(embeddings[begin + b], input, static_cast<int64_t>(b) * embeddingDimension, false);
    }
    const auto output = pldaRhoModel->prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", MLFeatureValue(input)}}));
    const auto value = output ? output->featureValue("rho") : std::nullopt;
    const auto rho = value ? value->multiArrayValue() : std::nullopt;
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // The values are read only once the model is known to have produced enough of them.
    const int64_t needed = B * rhoDimension;
    if (rho->dataType() == MLMultiArrayDataType::int32 || rho->count() < needed) {
        throw OfflineDiarizationError::processingFailed("PldaRho rho output holds " + std::to_string(rho->count()) + " " +
                                                        tolvek::ml::dataTypeName(rho->dataType()) + " values; expected at least " +
                                                        std::to_string(needed) + " floats");
    }
    const auto values = rho->toFloats();
    std::vector<std::vector<double>> rows(count);
    for (size_t b = 0; b < count; ++b) {
        // Row 2 takes values 256 to 383; assign widens each float to double.
        const auto* start = values.data() + static_cast<int64_t>(b) * rhoDimension;
        rows[b].assign(start, start + rhoDimension);
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
    if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) + "-dim embedding, got " +
                                                            std::to_string(embedding.size()));
    }
    // The outer vector is spelled out to select the batch overload, which makes this a batch of
    // one, including the warmup run.
    auto rows = transform(std::vector<std::vector<float>>{embedding});
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
    // Tested before the comparison, so a first row of the wrong length scores 0 instead of
    // throwing.
    if (static_cast<int64_t>(a.size()) != rhoDimension) return 0.0;
    return cosineSimilarity(a, b);
}

} // namespace kelvane
