/*
 * Checks how voice vectors are attached to segments and how small speaker labels are merged into
 * large ones. SegmentEmbeddings combines the chunk vectors of a segment's label, weighted by
 * overlap, into one vector of length 1. LabelAbsorber sorts labels into dominant and minor by
 * their speech, then renames a minor label after the closest dominant voice or, without
 * voiceprints, after a neighbouring turn. The vectors point along single axes, so each expected
 * value shows which chunk it came from.
 */
#include "engine/Process/LabelAbsorber.h"
#include "engine/Process/SegmentEmbeddings.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvek::engine;
using tolvek::protocol::SegmentEvent;

namespace {

// A 256-value vector pointing along `axis` (plus `other` on axis + 1).
std::vector<float> along(std::size_t axis, float other = 0) {
    std::vector<float> v(256, 0.0f);
    v[axis] = 1.0f;
    // Written even when `other` is 0, so `axis` may be at most 254.
    v[axis + 1] = other;
    return v;
}

// The label is optional because a segment without one must get no embedding.
SegmentEvent systemSegment(double start, double end, std::optional<std::string> label) {
    SegmentEvent s;
    s.track = "system";
    s.start = start;
    s.end = end;
    s.diarLabel = std::move(label);
    return s;
}

} // namespace

TEST(SegmentEmbeddings, WeighsEachChunkByItsShareInsideTheSpan) {
    const std::vector<ChunkVector> chunks = {
        {"A", 0, 10, along(0)},                     // wholly inside [0, 20): weight 1
        {"A", 15, 25, along(1)},                    // half inside: weight 0.5
        {"B", 0, 20, along(2)},                     // another label never counts
        {"A", 20, 30, along(3)},                    // only touches the span
        {"A", 5, 6, std::vector<float>(255, 1.0f)}, // wrong length
        {"A", 5, 6, along(4, NAN)},                 // not finite
    };
    const auto v = SegmentEmbeddings::embedding(0, 20, "A", chunks);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 256u);
    // The weighted sum is 1 on axis 0 and 0.5 on axis 1. Its length is the root of 1.25, about
    // 1.118, so the scaled values are about 0.894 and 0.447.
    const double norm = std::sqrt(1.0 + 0.25);
    EXPECT_NEAR((*v)[0], 1 / norm, 1e-6);
    EXPECT_NEAR((*v)[1], 0.5 / norm, 1e-6);
    // Exact zeros show that the rejected chunks added nothing at all. Even a tiny weight for the
    // other label, the touching chunk or the NaN would leave a mark on its axis.
    EXPECT_EQ((*v)[2], 0.0f);
    EXPECT_EQ((*v)[3], 0.0f);
    EXPECT_EQ((*v)[4], 0.0f);

    // The chunk from 20 to 30 ends where this span begins, so nothing overlaps and there is no
    // vector.
    EXPECT_FALSE(SegmentEmbeddings::embedding(30, 40, "A", chunks));
    std::vector<float> opposite(256, 0.0f);
    opposite[0] = -1.0f;
    // Equal weights on opposite vectors add up to zero, which has no direction and cannot be
    // scaled to length 1.
    EXPECT_FALSE(SegmentEmbeddings::embedding(0, 10, "A", {{"A", 0, 5, along(0)}, {"A", 5, 10, opposite}}));
}

TEST(SegmentEmbeddings, AttachesToLabelledSystemSegmentsOfThreeSeconds) {
    const std::vector<ChunkVector> chunks = {{"SPEAKER_1", 0, 100, along(0)}};
    SegmentEvent mic = systemSegment(0, 10, std::nullopt);
    mic.track = "mic";
    // In order: exactly 3 s, which is enough; 2.99 s, which is too short; no label; a span far
    // from the only chunk; and the mic track.
    const auto attached = SegmentEmbeddings::attach({systemSegment(0, 3.0, "SPEAKER_1"), systemSegment(10, 12.99, "SPEAKER_1"),
                                                     systemSegment(20, 30, std::nullopt), systemSegment(200, 210, "SPEAKER_1"), mic},
                                                    chunks);
    // Segments without an embedding are kept in their places, and the indexes below rely on that.
    ASSERT_EQ(attached.segments.size(), 5u);
    EXPECT_TRUE(attached.segments[0].embedding);
    EXPECT_FALSE(attached.segments[1].embedding);
    EXPECT_FALSE(attached.segments[2].embedding);
    EXPECT_FALSE(attached.segments[3].embedding); // eligible, no chunk: counted
    EXPECT_FALSE(attached.segments[4].embedding);
    // Only the segment that qualified but found no chunk is counted; short, unlabelled and mic
    // segments are not.
    EXPECT_EQ(attached.unembedded, 1);
}

TEST(LabelAbsorber, ClassifiesLabelsByTheirSpeech) {
    struct Case {
        const char* name;
        std::vector<Turn> turns;
        int absorbed;
    };
    // A label dominates from 60 s of speech in total. It is minor only with less than 15 s and
    // fewer than five turns: in the fourth case B speaks for just 5 s, but its five turns keep it.
    // The count is of labels, not turns, so four renamed turns of B still give 1.
    const Case cases[] = {
        {"no dominant label", {{0, 59, "A"}, {59, 60, "B"}}, 0},
        {"exactly 60 s dominates", {{0, 60, "A"}, {60, 61, "B"}}, 1},
        {"exactly 15 s is not minor", {{0, 60, "A"}, {60, 75, "B"}}, 0},
        {"five turns are not minor", {{0, 60, "A"}, {60, 61, "B"}, {62, 63, "B"}, {64, 65, "B"}, {66, 67, "B"}, {68, 69, "B"}}, 0},
        {"four turns are", {{0, 60, "A"}, {60, 61, "B"}, {62, 63, "B"}, {64, 65, "B"}, {66, 67, "B"}}, 1},
    };
    for (const auto& c : cases) {
        Diarization d;
        d.turns = c.turns;
        const auto result = LabelAbsorber::absorb(d);
        EXPECT_EQ(result.absorbed, c.absorbed) << c.name;
        if (c.absorbed == 0) {
            // When nothing is absorbed, the turns must come back exactly as they went in.
            EXPECT_EQ(result.diarization.turns, c.turns) << c.name;
        }
    }
}

TEST(LabelAbsorber, FollowsTheVoiceprintElseTheNearestDominantTurn) {
    Diarization d;
    d.turns = {{0, 60, "A"}, {60, 62, "M"}, {62, 130, "B"}};
    // Without voiceprints: the dominant turn ending last before the minor one.
    auto result = LabelAbsorber::absorb(d);
    // A ends at 60, just as M starts, while B begins only after M, so A is chosen.
    EXPECT_EQ(result.absorbed, 1);
    EXPECT_EQ(result.diarization.turns[1].label, "A");
    // The number is returned beside the diarization; the field inside it is left as it was.
    EXPECT_EQ(result.diarization.absorbedLabels, 0);

    // With voiceprints: the most similar dominant voice, and the chunks follow the label.
    d.chunks = {{"A", 0, 10, along(0)}, {"B", 70, 80, along(1)}, {"M", 60, 62, along(1, 0.2f)}};
    // M's print has a cosine of 1 / sqrt(1.04), about 0.98, with B and 0 with A, so the voice
    // overrules the timing that chose A before. Using `d` again relies on absorb leaving its
    // argument unchanged.
    result = LabelAbsorber::absorb(d);
    EXPECT_EQ(result.diarization.turns[1].label, "B");
    EXPECT_EQ(result.diarization.chunks[2].label, "B");

    // Dominant voices without a usable print: the minor label stays.
    d.chunks = {{"A", 0, 10, std::vector<float>(255, 1.0f)}, {"M", 60, 62, along(1)}};
    // M has a usable print but nothing to compare it with. The timing rule, which would pick A, is
    // not used as a substitute.
    result = LabelAbsorber::absorb(d);
    EXPECT_EQ(result.absorbed, 0);

    // Overlapped on both sides by dominant speech: no target in time.
    d.chunks.clear();
    // A ends at 61, after M has started, and B starts at 61.5, before M has ended. Neither lies
    // wholly before or after M.
    d.turns = {{0, 61, "A"}, {60, 62, "M"}, {61.5, 130, "B"}};
    EXPECT_EQ(LabelAbsorber::absorb(d).absorbed, 0);
    // Only dominant speech after it: the earliest one.
    d.turns = {{0, 2, "M"}, {10, 80, "B"}, {5, 70, "A"}};
    // B is listed first but starts at 10, while A starts at 5; the start time decides, not the
    // place in the list.
    result = LabelAbsorber::absorb(d);
    EXPECT_EQ(result.diarization.turns[0].label, "A");
}
