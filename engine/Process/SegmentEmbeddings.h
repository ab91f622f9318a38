#pragma once

#include "engine/Process/Diarization.h"
#include "engine/Protocol/ProcessingEvents.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine::SegmentEmbeddings {

inline constexpr std::size_t dimension = 256;
inline constexpr double minimumSegmentSeconds = 3.0;

// The voiceprint of `label` over [start, end): the label's chunk vectors, each weighted by
// the share of the chunk inside the span, summed and scaled to unit length. None when no
// usable chunk overlaps the span or the sum cancels out (norm at most 1e-6).
std::optional<std::vector<float>> embedding(double start, double end, const std::string& label,
                                            const std::vector<ChunkVector>& chunks);

struct Attached {
    std::vector<protocol::SegmentEvent> segments;
    int unembedded = 0; // eligible segments that got no voiceprint
};

// Sets the voiceprint of every labelled system segment of at least 3 s; the others pass
// through unchanged and are not counted.
Attached attach(std::vector<protocol::SegmentEvent> segments, const std::vector<ChunkVector>& chunks);

// `sum` scaled to unit length as floats; none when its norm is not above 1e-6 (or not a
// number) or a scaled value is not finite.
std::optional<std::vector<float>> normalized(const std::vector<double>& sum);

// Exactly 256 values, all finite.
bool isUsable(const std::vector<float>& vector);

} // namespace tolvek::engine::SegmentEmbeddings
