/*
 * Gives transcript segments a voiceprint built from the diarizer's chunk vectors. For each
 * eligible segment, the chunks with its label are added up by overlap and the sum is scaled to
 * unit length. A segment for which this yields nothing keeps its place in the list and is only
 * counted.
 */
#include "engine/Process/SegmentEmbeddings.h"

#include <algorithm>
#include <cmath>

namespace tolvek::engine::SegmentEmbeddings {

bool isUsable(const std::vector<float>& vector) {
    return vector.size() == dimension && std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); });
}

std::optional<std::vector<float>> normalized(const std::vector<double>& sum) {
    double squares = 0;
    for (double v : sum) squares += v * v;
    const double norm = std::sqrt(squares);
    // Vectors that cancel out leave a norm near zero, and dividing by it would turn rounding noise
    // into a voiceprint.
    if (!std::isfinite(norm) || !(norm > 1e-6)) return std::nullopt;
    std::vector<float> result(sum.size());
    for (std::size_t i = 0; i < sum.size(); ++i) {
        result[i] = static_cast<float>(sum[i] / norm);
        if (!std::isfinite(result[i])) return std::nullopt;
    }
    return result;
}

std::optional<std::vector<float>> embedding(double start, double end, const std::string& label,
                                            const std::vector<ChunkVector>& chunks) {
    std::vector<double> sum(dimension, 0.0);
    bool used = false;
    for (const auto& chunk : chunks) {
        if (chunk.label != label) continue;
        // For a span of 10 to 20 s and a chunk of 18 to 28 s the overlap is 2 s, which gives a
        // weight of 0.2.
        const double overlap = std::min(end, chunk.end) - std::max(start, chunk.start);
        // The chunk's own length must be positive because the weight divides by it.
        if (!(overlap > 0) || !(chunk.start < chunk.end) || !isUsable(chunk.vector)) continue;
        // The share of the chunk inside the span, so a chunk wholly inside always weighs 1.
        const double weight = overlap / (chunk.end - chunk.start);
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += weight * chunk.vector[i];
        used = true;
    }
    if (!used) return std::nullopt;
    return normalized(sum);
}

Attached attach(std::vector<protocol::SegmentEvent> segments, const std::vector<ChunkVector>& chunks) {
    Attached result;
    for (auto& segment : segments) {
        // The negated comparison also passes over a segment whose length is NaN.
        if (segment.track != "system" || !segment.diarLabel || !(segment.end - segment.start >= minimumSegmentSeconds)) continue;
        segment.embedding = embedding(segment.start, segment.end, *segment.diarLabel, chunks);
        if (!segment.embedding) ++result.unembedded;
    }
    result.segments = std::move(segments);
    return result;
}

} // namespace tolvek::engine::SegmentEmbeddings
