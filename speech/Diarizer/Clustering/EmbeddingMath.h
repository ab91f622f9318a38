#pragma once

#include "speech/Diarizer/Clustering/RawEmbedding.h"

#include <cstddef>
#include <optional>
#include <vector>

// The arithmetic the speaker records and SpeakerUtilities share. Every sum runs front to
// back in 32-bit floats and nothing is fused (this folder builds with -ffp-contract=off),
// so the same inputs give the same bits on every build.
namespace kelvane::embeddingmath {

// Σ vᵢ².
float energy(const std::vector<float>& vector);

// Σ aᵢ·bᵢ over two arrays of equal length.
float dot(const std::vector<float>& a, const std::vector<float>& b);

// alpha·currentᵢ + (1 − alpha)·incomingᵢ, normalised; the arrays have equal length.
std::vector<float> blend(const std::vector<float>& current, const std::vector<float>& incoming, float alpha);

// The normalised element-wise mean of the arrays that have the first array's length (the
// others are skipped); nothing when there is no array or the first one is empty.
// `embeddingAt(i)` gives array i of `count`.
template <typename EmbeddingAt>
std::optional<std::vector<float>> normalizedMean(size_t count, EmbeddingAt embeddingAt);

std::optional<std::vector<float>> normalizedMeanOfHistory(const std::vector<RawEmbedding>& history);

// Sorts a history by timestamp, newest first, keeping the order of equal timestamps, and
// keeps its first `capacity` entries. Histories of `capacity` entries or fewer are left
// exactly as they are.
void keepNewest(std::vector<RawEmbedding>& history, size_t capacity);

} // namespace kelvane::embeddingmath

#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

namespace kelvane::embeddingmath {

template <typename EmbeddingAt>
std::optional<std::vector<float>> normalizedMean(size_t count, EmbeddingAt embeddingAt) {
    if (count == 0) return std::nullopt;
    const std::vector<float>& first = embeddingAt(size_t{0});
    if (first.empty()) return std::nullopt;
    std::vector<float> sum(first.size(), 0.0f);
    size_t summed = 0;
    for (size_t index = 0; index < count; ++index) {
        const std::vector<float>& embedding = embeddingAt(index);
        if (embedding.size() != sum.size()) continue;
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += embedding[i];
        ++summed;
    }
    const float divisor = static_cast<float>(summed);
    for (float& value : sum) value /= divisor;
    return VDSPOperations::l2Normalize(sum);
}

} // namespace kelvane::embeddingmath
