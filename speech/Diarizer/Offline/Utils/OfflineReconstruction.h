#pragma once

#include "speech/Diarizer/Core/DiarizationResult.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Shared/AppLogger.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Embeds a stretch (start, end seconds) of the recording, or gives nothing.
using SpanEmbedder = std::function<std::optional<std::vector<float>>(double startSeconds, double endSeconds)>;

// The last stage: projects every window's frame-level speaker activity onto one global
// frame grid, picks as many clusters per frame as speakers are estimated to talk, sweeps
// the grid into turns, then merges, filters and de-overlaps them.
struct OfflineReconstruction {
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    // `hardClusters[c][s]` is the global cluster of local speaker s of window c; any
    // value outside [0, C) means none. Speaker labels are "S" + (cluster + 1).
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder) const;

    // The unweighted mean embedding per label. A segment whose embedding length differs
    // from the first one of its label is left out of that label's mean.
    static std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments);

    // Neighbours in start order with the same label and a gap of at most the threshold
    // (overlaps included) become one segment.
    std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
    // Sorts, drops turns shorter than the minimum duration and, when exclusive segments
    // are asked for, removes overlaps.
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    // Input sorted by start: an earlier-starting turn keeps shared time, later ones are cut.
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    // Replaces the clusters of every zero-vote run whose fresh embedding can be assigned.
    // `activationSums` is row-major, `clusterCount` values per frame.
    void applyZeroVoteReembed(std::vector<std::vector<int64_t>>& perFrameClusters, const std::vector<int64_t>& speakerCountPerFrame,
                              const std::vector<double>& activationSums, size_t clusterCount, double frameDuration,
                              const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const;
};

} // namespace kelvane
