#pragma once

#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolvek::engine {

// Voiceprints of time spans of a system track for the `embed` command: the FBANK and
// speaker-embedding models over the span in windows of at most 10 s, averaged by window
// duration and scaled to unit length. No PLDA projection.
struct SpanEmbeddingExtractor {
    // The 256-value embedding of one window [start, end) in seconds, or none; may throw.
    using WindowEmbedder = std::function<std::optional<std::vector<float>>(double start, double end)>;

    static constexpr double windowStepSeconds = 10.0;
    static constexpr std::int64_t fallbackWeightFrames = 589;

    WindowEmbedder windowEmbedder;

    // Resamples the whole track to 16 kHz and loads the diarizer models from the engine's
    // cache (its caller holds the cache lock). Errors pass through unchanged.
    static SpanEmbeddingExtractor production(const std::filesystem::path& systemTrack);
    // Bound to these 16 kHz samples, held for the extractor's lifetime.
    static SpanEmbeddingExtractor production(std::vector<float> samples, kelvane::OfflineDiarizerModels models);

    // A unit-length 256-value vector, or none for an unusable span (non-finite or negative
    // times, start ≥ end, a window without samples or without a usable vector).
    std::optional<std::vector<float>> embed(double start, double end) const;
};

} // namespace tolvek::engine
