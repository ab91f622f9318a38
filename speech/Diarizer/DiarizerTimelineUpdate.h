#pragma once

#include "speech/Diarizer/DiarizerChunkResult.h"
#include "speech/Diarizer/DiarizerSegment.h"

#include <vector>

namespace kelvane {

// What one timeline step produced: the segments that became final, the current tentative
// segments, and the chunk of raw predictions the step was given.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;

    DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments, std::vector<DiarizerSegment> tentativeSegments,
                           DiarizerChunkResult chunkResult)
        : finalizedSegments(std::move(finalizedSegments)), tentativeSegments(std::move(tentativeSegments)),
          chunkResult(std::move(chunkResult)) {}
};

} // namespace kelvane
