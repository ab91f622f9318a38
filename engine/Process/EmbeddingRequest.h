#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvek::engine {

struct EmbeddingSpan {
    std::int64_t segmentId = 0; // "segment_id"
    double start = 0;           // seconds from the start of the track
    double end = 0;             // seconds

    bool operator==(const EmbeddingSpan&) const = default;
};

// The `embed` request: {"segments":[{"segment_id":12,"start":3.5,"end":9.0}]}. Every key
// is required; other keys are ignored.
struct EmbeddingRequest {
    std::vector<EmbeddingSpan> segments;

    // Throws std::runtime_error describing what could not be decoded.
    static EmbeddingRequest decode(const std::string& json);
};

} // namespace tolvek::engine
