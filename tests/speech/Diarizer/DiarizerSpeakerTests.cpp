/*
 * Pins down how a speaker keeps its two segment lists, one finalized and one tentative, and what
 * reading, popping, clearing and restoring them does. Each test builds its own speaker from short
 * hand-made segments, so no state passes between tests. Within a test the order counts: later
 * expectations rely on the pops, renames or rollbacks made above them.
 */
#include "speech/Diarizer/DiarizerSpeaker.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kelvane;

namespace {

// The 0.1f is the frame duration that the duration sums in the last test multiply by, so changing
// it here breaks them.
DiarizerSegment segment(int64_t start, int64_t end, bool finalized) { return DiarizerSegment(0, start, end, finalized, 0.1f, 0.5f); }

// Keeps list order, so a comparison covers both which segments are there and how they are
// arranged, without comparing whole segments.
std::vector<int64_t> starts(const std::vector<DiarizerSegment>& segments) {
    std::vector<int64_t> result;
    for (const auto& s : segments) result.push_back(s.startFrame);
    return result;
}

} // namespace

TEST(DiarizerSpeaker, StartsUnnamedWithoutSegments) {
    const DiarizerSpeaker speaker;
    EXPECT_FALSE(speaker.name().has_value());
    EXPECT_EQ(speaker.index(), 0);
    EXPECT_TRUE(speaker.finalizedSegments().empty());
    EXPECT_TRUE(speaker.tentativeSegments().empty());
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_FALSE(speaker.lastSegment().has_value());
    EXPECT_EQ(speaker.id().size(), 36u);
    // The description falls back to the index while there is no name; a named speaker shows the
    // name alone, as "Ada" does below.
    EXPECT_EQ(speaker.description(), "Speaker 0");
    EXPECT_EQ(DiarizerSpeaker("fixed-id", 2, "Ada").id(), "fixed-id");
    EXPECT_EQ(DiarizerSpeaker("fixed-id", 2, "Ada").description(), "Ada");
}

TEST(DiarizerSpeaker, PopLastFallsThroughToTheFinalizedList) {
    DiarizerSpeaker speaker("", 1);
    // append() files a segment by its own flag: the first two go to the finalized list, [8, 9) to
    // the tentative one.
    speaker.append(segment(0, 2, true));
    speaker.append(segment(4, 6, true));
    speaker.append(segment(8, 9, false));
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 8);

    EXPECT_EQ(speaker.popLast()->startFrame, 8);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 4);
    EXPECT_EQ(speaker.popLast()->startFrame, 4); // tentative list empty: from the finalized one
    EXPECT_EQ(speaker.popLast()->startFrame, 0);
    // With both lists empty the pop returns no value instead of failing.
    EXPECT_FALSE(speaker.popLast().has_value());

    speaker.appendFinalized(segment(0, 1, false));
    speaker.appendTentative(segment(3, 4, true));
    EXPECT_FALSE(speaker.popLast(true)->isFinalized); // appendFinalized files it regardless of its state
    // A pop aimed at one list does not fall through: [3, 4) is still in the tentative list, yet
    // nothing comes back here.
    EXPECT_FALSE(speaker.popLastFinalized().has_value());
    EXPECT_EQ(speaker.popLast(false)->startFrame, 3);
    EXPECT_FALSE(speaker.popLastTentative().has_value());
}

TEST(DiarizerSpeaker, PopLastIfRemovesOnlyWhatThePredicateAccepts) {
    DiarizerSpeaker speaker;
    speaker.appendFinalized(segment(0, 2, true));
    speaker.appendFinalized(segment(5, 7, true));

    const auto late = [](const DiarizerSegment& s) { return s.startFrame >= 5; };
    // 5 >= 5 is accepted. The next call meets start 0 and returns no value, so a refusal looks the
    // same to the caller as an empty list.
    EXPECT_EQ(speaker.popLast(late)->startFrame, 5);
    EXPECT_FALSE(speaker.popLast(late).has_value()); // [0, 2) is refused and stays
    EXPECT_EQ(speaker.finalizedSegmentCount(), 1);

    // A predicate that throws passes its error on and removes nothing.
    EXPECT_THROW(speaker.popLast([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(speaker.finalizedSegmentCount(), 1);

    // A predicate with state of its own; it is not asked when there is nothing to pop.
    int asked = 0;
    // Capturing by reference keeps the count in the test's own variable, even if the predicate is
    // copied on its way in.
    auto counting = [&asked](const DiarizerSegment&) { return ++asked > 0; };
    EXPECT_TRUE(speaker.popLast(counting).has_value());
    EXPECT_FALSE(speaker.popLast(counting).has_value());
    EXPECT_EQ(asked, 1);
}

TEST(DiarizerSpeaker, SnapshotsRestoreEverythingButTheId) {
    DiarizerSpeaker speaker("", 2, "Ada");
    speaker.appendFinalized(segment(0, 3, true));
    speaker.appendTentative(segment(5, 6, false));
    // The snapshot must not follow later changes to the speaker: the rollbacks below still find
    // [0, 3) and [5, 6) in it.
    const auto snapshot = speaker.takeSnapshot();

    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.name(), "Ada");
    EXPECT_EQ(copy.index(), 2);
    EXPECT_EQ(starts(copy.finalizedSegments()), (std::vector<int64_t>{0}));
    EXPECT_EQ(starts(copy.tentativeSegments()), (std::vector<int64_t>{5}));

    speaker.rename("Grace");
    speaker.reassign(3);
    // Moves the tentative segment to the end of the finalized list, which is why 5 stands between
    // 0 and 9 below.
    speaker.finalize();
    speaker.appendFinalized(segment(9, 10, true));
    EXPECT_EQ(starts(speaker.finalizedSegments()), (std::vector<int64_t>{0, 5, 9}));
    EXPECT_TRUE(speaker.tentativeSegments().empty());

    // Passing true keeps the current name: the index returns from 3 to 2 and both lists come back,
    // but "Grace" stays. Passing false restores the name as well, and the same snapshot serves
    // twice.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Grace");
    EXPECT_EQ(speaker.index(), 2);
    EXPECT_EQ(starts(speaker.finalizedSegments()), (std::vector<int64_t>{0}));
    EXPECT_EQ(starts(speaker.tentativeSegments()), (std::vector<int64_t>{5}));
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), "Ada");
}

TEST(DiarizerSpeaker, SumsCountsAndListOperations) {
    DiarizerSpeaker speaker("", 4);
    speaker.appendFinalized(segment(0, 3, true));
    speaker.appendFinalized(segment(5, 10, true));
    speaker.appendTentative(segment(12, 14, false));
    EXPECT_EQ(speaker.segmentCount(), 3);
    EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 8);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 2);
    EXPECT_EQ(speaker.numSpeechFrames(), 10);
    // Float equality is exact here, so the expected value repeats the sum segment by segment; 0.1f
    // * 8.0f could differ in the last bit.
    EXPECT_EQ(speaker.finalizedSpeechDuration(), 0.1f * 3.0f + 0.1f * 5.0f);
    EXPECT_EQ(speaker.tentativeSpeechDuration(), 0.1f * 2.0f);
    EXPECT_EQ(speaker.speechDuration(), (0.1f * 3.0f + 0.1f * 5.0f) + 0.1f * 2.0f);
    EXPECT_EQ(speaker.description(), "Speaker 4");

    speaker.modifyTentativeSegments([](std::vector<DiarizerSegment>& list) { list.front().endFrame = 20; });
    EXPECT_EQ(speaker.tentativeSegments().front().endFrame, 20);
    speaker.setFinalizedSegments({segment(1, 2, true)});
    EXPECT_EQ(starts(speaker.finalizedSegments()), (std::vector<int64_t>{1}));

    speaker.clearTentative(false);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
    // The finalized segment [1, 2) is still there, so clearing the tentative list alone does not
    // leave the speaker empty.
    EXPECT_TRUE(speaker.hasSegments());
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    speaker.setName("Lin");
    speaker.setIndex(1);
    EXPECT_EQ(speaker.description(), "Lin");
    EXPECT_EQ(speaker.index(), 1);
}
