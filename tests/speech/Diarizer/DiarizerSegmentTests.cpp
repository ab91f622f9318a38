/*
 * Pins down the frame arithmetic of a speaker segment: merging, overlap, ordering, and conversion
 * between seconds and frames. Frames are the stored form, and times are derived from them with the
 * frame duration. Most float results are compared exactly, so the expected values are written with
 * the same single-precision steps.
 */
#include "speech/Diarizer/DiarizerSegment.h"
#include "speech/Diarizer/DiarizerTimelineError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace kelvane;

// Merging takes the outer bounds of both segments and the average activity weighted by their
// lengths. The gap between them carries no weight: frames 10 to 12 and 20 to 26 span 16 frames,
// yet the sum is divided by 2 + 6 = 8.
TEST(DiarizerSegment, AbsorbWeighsActivitiesByLengthInSinglePrecision) {
    struct Case {
        int64_t start, end;
        float activity;
        int64_t otherStart, otherEnd;
        float otherActivity;
        int64_t expectedStart, expectedEnd;
        float expectedActivity;
    };
    const Case cases[] = {
        {10, 12, 1.0f, 20, 26, 0.5f, 10, 26, 0.625f}, // (2 + 3) / 8
        {20, 26, 0.5f, 10, 12, 1.0f, 10, 26, 0.625f}, // the other way round
        {5, 5, 0.7f, 8, 8, 0.9f, 5, 8, 0.0f},         // no length at all: 0
        {0, 3, 0.2f, 1, 2, 0.8f, 0, 3, (0.2f * 3.0f + 0.8f * 1.0f) / 4.0f},
        {4, 4, 0.3f, 1, 7, 0.6f, 1, 7, 0.6f}, // an empty segment weighs nothing
    };
    for (const auto& c : cases) {
        DiarizerSegment segment(2, c.start, c.end, true, 0.08f, c.activity);
        // The other segment differs in slot and finalized state, so the checks below show that the
        // absorbing segment keeps its own slot, state and id.
        const DiarizerSegment other(3, c.otherStart, c.otherEnd, false, 0.08f, c.otherActivity);
        const std::string id = segment.id();
        segment.absorb(other);
        EXPECT_EQ(segment.startFrame, c.expectedStart);
        EXPECT_EQ(segment.endFrame, c.expectedEnd);
        EXPECT_EQ(segment.activity, c.expectedActivity);
        EXPECT_EQ(segment.id(), id);
        EXPECT_EQ(segment.speakerIndex, 2);
        EXPECT_TRUE(segment.isFinalized);
    }
}

// Both ends count as part of the segment here, so 10–20 meets 20–30 but not 21–30. The relation
// must hold in both directions.
TEST(DiarizerSegment, TouchingSegmentsOverlap) {
    struct Case {
        int64_t aStart, aEnd, bStart, bEnd;
        bool overlap;
    };
    const Case cases[] = {
        {10, 20, 20, 30, true},                          // touching
        {10, 20, 21, 30, false}, {10, 30, 12, 14, true}, // contained
        {10, 20, 0, 10, true},                           // touching from the left
        {10, 20, 0, 9, false},
    };
    for (const auto& c : cases) {
        const DiarizerSegment a(0, c.aStart, c.aEnd, true, 0.08f);
        const DiarizerSegment b(1, c.bStart, c.bEnd, true, 0.08f);
        EXPECT_EQ(a.overlaps(b), c.overlap) << c.aStart << "-" << c.aEnd << " and " << c.bStart << "-" << c.bEnd;
        EXPECT_EQ(b.overlaps(a), c.overlap);
    }
}

TEST(DiarizerSegment, OrdersByStartEndAndSlotAndComparesOnlyThose) {
    // The start decides first, so 2–12 leads despite its late end; then the end puts 5–7 before
    // 5–9, and the slot settles the remaining tie.
    std::vector<DiarizerSegment> segments = {DiarizerSegment(1, 5, 9, true, 0.08f), DiarizerSegment(0, 5, 9, true, 0.08f),
                                             DiarizerSegment(3, 2, 12, true, 0.08f), DiarizerSegment(0, 5, 7, true, 0.08f)};
    std::sort(segments.begin(), segments.end());
    std::vector<std::tuple<int64_t, int64_t, int64_t>> order;
    for (const auto& s : segments) order.emplace_back(s.startFrame, s.endFrame, s.speakerIndex);
    EXPECT_EQ(order, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{2, 12, 3}, {5, 7, 0}, {5, 9, 0}, {5, 9, 1}}));

    const DiarizerSegment a(1, 5, 9, true, 0.08f, 0.3f);
    const DiarizerSegment b(1, 5, 9, false, 0.1f, 0.9f);
    EXPECT_NE(a.id(), b.id());
    // Equality ignores the id, the finalized state, the frame duration and the activity. Two
    // different segments can therefore be equal, so an ordered set would keep just one of them;
    // use the id to tell them apart.
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a <= b && a >= b && !(a < b));
    EXPECT_FALSE(a == DiarizerSegment(2, 5, 9, true, 0.08f));
    EXPECT_TRUE(DiarizerSegment(0, 5, 9, true, 0.08f) < a);
}

TEST(DiarizerSegment, TimesFramesAndLabel) {
    const DiarizerSegment segment(3, 10, 25, true, 0.08f);
    // Times are a single float product of frame duration and frame count; computing them in double
    // could differ in the last bits.
    EXPECT_EQ(segment.startTime(), 0.08f * 10.0f);
    EXPECT_EQ(segment.endTime(), 0.08f * 25.0f);
    EXPECT_EQ(segment.length(), 15);
    EXPECT_EQ(segment.duration(), 0.08f * 15.0f);
    EXPECT_EQ(segment.speakerLabel(), "Speaker 3");
    EXPECT_EQ(segment.frameDurationSeconds(), 0.08f);
    // The stored default of the activity.
    EXPECT_EQ(segment.activity, 0.0f);

    // Every segment made gets its own id.
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.insert(DiarizerSegment(0, 0, 1, true, 0.08f).id());
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(segment.id().size(), 36u);

    DiarizerSegment extended = segment;
    // Extending can only widen a segment: an end of 20 inside 10–25 and a start of 12 change
    // nothing, while 30 and 4 move the bounds.
    extended.extendEnd(20);
    extended.extendStart(12);
    EXPECT_EQ(extended.startFrame, 10);
    EXPECT_EQ(extended.endFrame, 25);
    extended.extendEnd(30);
    extended.extendStart(4);
    EXPECT_EQ(extended.startFrame, 4);
    EXPECT_EQ(extended.endFrame, 30);
}

TEST(DiarizerSegment, TimesBecomeFramesRoundedHalvesAwayAndUnrepresentableTimesAreRefused) {
    // 0.2 s / 0.08 s is 2.5 frames. Rounding halves to even would give 2, and the negative case
    // below rules out rounding halves upwards, which would give −2.
    const DiarizerSegment segment(inSeconds, 1, 0.2f, 0.44f, false, 0.08f, 0.7f);
    EXPECT_EQ(segment.startFrame, 3); // 2.5 → 3
    EXPECT_EQ(segment.endFrame, 6);   // 5.5 → 6
    EXPECT_FALSE(segment.isFinalized);
    EXPECT_EQ(segment.activity, 0.7f);

    const DiarizerSegment negative(inSeconds, 1, -0.2f, 0.0f, true, 0.08f);
    EXPECT_EQ(negative.startFrame, -3); // −2.5 → −3

    // Infinity and NaN have no frame number, and 1e30 s divided by 0.08 s is far beyond a 64-bit
    // integer. The start time of 0 is valid, so the error has to name the end.
    for (float bad : {std::numeric_limits<float>::infinity(), std::nanf(""), 1e30f}) {
        try {
            DiarizerSegment(inSeconds, 0, 0.0f, bad, true, 0.08f);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const DiarizerTimelineError& error) {
            EXPECT_EQ(error.kind(), DiarizerTimelineError::Kind::unrepresentableSeconds);
            EXPECT_EQ(error.field(), "endTime");
        }
    }
}
