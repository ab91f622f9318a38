/*
 * Float arithmetic on voiceprint vectors, plus the trimming of embedding histories. Blends and
 * means leave through l2Normalize, while energy and dot return raw sums.
 */
#include "speech/Diarizer/Clustering/EmbeddingMath.h"

#include <algorithm>

namespace kelvane::embeddingmath {

float energy(const std::vector<float>& vector) {
    float sum = 0.0f;
    for (float value : vector) sum += value * value;
    return sum;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    float sum = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

std::vector<float> blend(const std::vector<float>& current, const std::vector<float>& incoming, float alpha) {
    // A larger alpha favours the current vector: at 0.9 the incoming one weighs 0.1 before
    // normalising.
    const float keep = 1.0f - alpha;
    std::vector<float> mixed(current.size());
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = alpha * current[i] + keep * incoming[i];
    return VDSPOperations::l2Normalize(mixed);
}

std::optional<std::vector<float>> normalizedMeanOfHistory(const std::vector<RawEmbedding>& history) {
    return normalizedMean(history.size(), [&](size_t index) -> const std::vector<float>& { return history[index].embedding(); });
}

void keepNewest(std::vector<RawEmbedding>& history, size_t capacity) {
    // Returning early keeps the stored order; only a cut reorders. With capacity 2, timestamps 1,
    // 3, 2 become 3, 2.
    if (history.size() <= capacity) return;
    std::stable_sort(history.begin(), history.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(capacity), history.end());
}

} // namespace kelvane::embeddingmath
