/*
 * Helpers that reduce timeline results to comparable values and build small detector
 * configurations. Spans drop ids and activity for tests of segment boundaries, while the two
 * expect functions compare full segments and whole snapshots. expectSameState hands each speaker's
 * finalized and tentative lists to expectSameSegments.
 */
#pragma once

#include "speech/Diarizer/DiarizerTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

namespace kelvane::testing {

// A segment as (slot, start, end): what the detector decides, without id or activity.
using Span = std::tuple<int64_t, int64_t, int64_t>;

// Keeps the input order, so comparing the result also checks the order of the segments.
inline std::vector<Span> spans(const std::vector<DiarizerSegment>& segments) {
    std::vector<Span> result;
    for (const auto& s : segments) result.emplace_back(s.speakerIndex, s.startFrame, s.endFrame);
    return result;
}

// Sorts by slot, then start, then end, for results whose order does not matter.
inline std::vector<Span> sortedSpans(const std::vector<DiarizerSegment>& segments) {
    auto result = spans(segments);
    std::sort(result.begin(), result.end());
    return result;
}

// One slot (or `numSpeakers`), 0.08 s frames, both thresholds 0.5, the given pads and minimums.
inline DiarizerTimelineConfig detectorConfig(int64_t padOn = 0, int64_t padOff = 0, int64_t minOn = 0, int64_t minOff = 0,
                                             int64_t numSpeakers = 1) {
    // The arguments are positional, and the four frame counts share one type, so swapping two
    // would still compile.
    return DiarizerTimelineConfig(numSpeakers, 0.08f, 0.5f, 0.5f, padOn, padOff, minOn, minOff);
}

// The size check is fatal because the loop indexes both lists. Position matters: the same segments
// in another order fail.
inline void expectSameSegments(const std::vector<DiarizerSegment>& a, const std::vector<DiarizerSegment>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id(), b[i].id());
        EXPECT_EQ(spans({a[i]}), spans({b[i]}));
        EXPECT_EQ(a[i].isFinalized, b[i].isFinalized);
        EXPECT_EQ(a[i].activity, b[i].activity);
    }
}

// Everything a timeline holds, speakers' segments with their ids included.
inline void expectSameState(const DiarizerTimeline::Snapshot& a, const DiarizerTimeline::Snapshot& b) {
    EXPECT_EQ(a.finalizedPredictions, b.finalizedPredictions);
    EXPECT_EQ(a.tentativePredictions, b.tentativePredictions);
    EXPECT_EQ(a.numFinalizedFrames, b.numFinalizedFrames);
    EXPECT_EQ(a.scratches, b.scratches);
    ASSERT_EQ(a.speakers.size(), b.speakers.size());
    for (const auto& [slot, speaker] : a.speakers) {
        // Together with the equal sizes this proves both maps have the same slots. It is fatal
        // because at() below would throw for a missing one.
        ASSERT_TRUE(b.speakers.count(slot)) << "slot " << slot;
        const auto& other = b.speakers.at(slot);
        EXPECT_EQ(speaker.name, other.name);
        EXPECT_EQ(speaker.index, other.index);
        expectSameSegments(speaker.finalizedSegments, other.finalizedSegments);
        expectSameSegments(speaker.tentativeSegments, other.tentativeSegments);
    }
}

} // namespace kelvane::testing
