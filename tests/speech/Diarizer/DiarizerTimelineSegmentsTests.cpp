/*
 * Checks how the timeline turns frame values into segments, given a finalized and a tentative
 * block at each step. A table sets small streams against spans and activities worked out by hand.
 * Later tests show that tentative frames leave the carried detector state alone, and that cutting
 * a stream into blocks does not change its segments. The random test joins these rules by
 * comparing piecewise, whole and rebuilt timelines over seeded streams, with the same
 * configuration for each timeline in a comparison.
 */
#include "speech/Diarizer/DiarizerTimeline.h"

#include "TimelineTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>

using namespace kelvane;
using namespace kelvane::testing;

namespace {

// A half-open frame range, pads included, with the mean activity of its speech frames.
struct Expected {
    int64_t start, end;
    float activity;
};

void expectSegments(const std::vector<DiarizerSegment>& actual, const std::vector<Expected>& expected, bool finalized) {
    // Stops the loop from indexing past a shorter list. A fatal assertion leaves just this helper;
    // the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].speakerIndex, 0);
        EXPECT_EQ(actual[i].startFrame, expected[i].start) << "segment " << i;
        EXPECT_EQ(actual[i].endFrame, expected[i].end) << "segment " << i;
        // Exact float equality: an expected mean has to be written as the same sum, in the same
        // grouping, as the detector adds it up.
        EXPECT_EQ(actual[i].activity, expected[i].activity) << "segment " << i;
        EXPECT_EQ(actual[i].isFinalized, finalized);
        EXPECT_EQ(actual[i].frameDurationSeconds(), 0.08f);
    }
}

float logit(float p) { return evaluationFunction(DiarizerActivityType::logits)(p); }

} // namespace

// One slot, a finalized block from frame 0 and a tentative block after it.
TEST(DiarizerTimelineSegments, DetectsRunsWithHysteresisPadsAndMinimums) {
    // A NaN compares false with any threshold, so it can neither start a run nor keep one going.
    // At frame 1, between two values of 0.9, it leaves [0, 1) and [2, 3) as separate segments.
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        DiarizerTimelineConfig config;
        // With a single slot each value is one frame, numbered from 0; the tentative values
        // continue that numbering.
        std::vector<float> finalized;
        std::vector<float> tentative;
        std::vector<Expected> finalizedSegments;
        // Also holds what began in the finalized block but may still grow or merge, so it can be
        // filled while the tentative block is empty.
        std::vector<Expected> tentativeSegments;
    };
    // Sets the thresholds alone, with pads and minimums at 0, so a span shows exactly which frames
    // passed.
    auto thresholds = [](float onset, float offset) { return DiarizerTimelineConfig(1, 0.08f, onset, offset, 0, 0, 0, 0); };
    auto logits = detectorConfig();
    logits.activityType = DiarizerActivityType::logits;
    // In the short-gap case the quiet frame 3 is no longer than the minimum off of 1, so [1, 3)
    // and [4, 5) join into [1, 5). The mean covers the three speech frames and skips the gap. It
    // stays tentative because speech right after frame 5 could still join it. In the dropped-run
    // case frame 4 first merges with [0, 3), but it is shorter than the minimum on of 2, so [0, 3)
    // comes back with its old mean.
    const Case cases[] = {
        {"two runs", detectorConfig(), {0.1f, 0.9f, 0.9f, 0.2f, 0.8f, 0.1f}, {}, {{1, 3, 0.9f}, {4, 5, 0.8f}}, {}},
        {"a short gap merges; the merged segment stays pending",
         detectorConfig(0, 0, 0, 1),
         {0.1f, 0.9f, 0.9f, 0.2f, 0.8f, 0.1f},
         {},
         {},
         {{1, 5, (0.9f + 0.9f + 0.8f) / 3.0f}}},
        {"a run below the minimum", detectorConfig(0, 0, 2), {0.1f, 0.9f, 0.1f}, {}, {}, {}},
        {"pads", detectorConfig(1, 2), {0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{1, 6, 0.9f}}, {}},
        {"the onset threshold itself starts nothing", thresholds(0.5f, 0.5f), {0.5f, 0.5f, 0.5f}, {0.5f}, {}, {}},
        {"the offset threshold itself keeps a run going",
         thresholds(0.5f, 0.5f),
         {0.6f, 0.5f, 0.5f, 0.4f},
         {},
         {{0, 3, (0.6f + 0.5f + 0.5f) / 3.0f}},
         {}},
        {"separate thresholds", thresholds(0.7f, 0.3f), {0.7f, 0.8f, 0.3f, 0.29f, 0.1f}, {}, {{1, 3, (0.8f + 0.3f) / 2.0f}}, {}},
        {"a NaN ends a run and starts none", detectorConfig(), {0.9f, nan, 0.9f, 0.1f, nan}, {nan}, {{0, 1, 0.9f}, {2, 3, 0.9f}}, {}},
        {"logit activity", logits, {0.9f, 0.99f, 0.1f}, {}, {{0, 2, (logit(0.9f) + logit(0.99f)) / 2.0f}}, {}},
        {"a dropped run brings back the pending segment it merged into",
         detectorConfig(0, 0, 2, 2),
         {0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 3, (0.9f + 0.9f + 0.9f) / 3.0f}},
         {}},
        {"a trailing run too short to count shows only what merged before it",
         detectorConfig(0, 0, 2, 2),
         {0.9f, 0.9f, 0.1f, 0.9f},
         {},
         {},
         {{0, 2, 0.9f}}},
        {"a trailing run long enough counts whole",
         detectorConfig(0, 0, 2, 2),
         {0.9f, 0.9f, 0.1f, 0.9f},
         {0.9f},
         {},
         {{0, 5, ((0.9f + 0.9f) + (0.9f + 0.9f)) / 4.0f}}},
        {"a trailing run too short with nothing before it", detectorConfig(0, 0, 3), {0.1f, 0.9f}, {0.9f}, {}, {}},
        {"a pending segment and a later run in the tentative block",
         detectorConfig(0, 0, 0, 1),
         {0.9f, 0.1f},
         {0.1f, 0.1f, 0.8f},
         {},
         {{0, 1, 0.9f}, {4, 5, 0.8f}}},
        {"padding reaches before frame 0", detectorConfig(2), {0.9f, 0.1f, 0.1f, 0.1f}, {}, {{-2, 1, 0.9f}}, {}},
        {"padding past the block end", detectorConfig(0, 3), {0.1f, 0.9f}, {0.9f, 0.1f}, {}, {{1, 6, 0.9f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new timeline for each case, since detector state carries over from one
        // addPredictions() call to the next.
        DiarizerTimeline timeline(c.config);
        const auto update = timeline.addPredictions(c.finalized, c.tentative);
        expectSegments(update.finalizedSegments, c.finalizedSegments, true);
        expectSegments(update.tentativeSegments, c.tentativeSegments, false);
        // A speaker appears with its first segment, so a case without segments has to leave the
        // map empty. After a single step the speaker's lists and the update hold the same
        // segments.
        if (!c.finalizedSegments.empty() || !c.tentativeSegments.empty()) {
            const auto speaker = timeline.speakers().at(0);
            expectSegments(speaker->finalizedSegments(), c.finalizedSegments, true);
            expectSegments(speaker->tentativeSegments(), c.tentativeSegments, false);
        } else {
            EXPECT_TRUE(timeline.speakers().empty());
        }
    }
}

TEST(DiarizerTimelineSegments, TentativeFramesNeverChangeTheDetectorState) {
    DiarizerTimeline timeline(detectorConfig());
    const auto update = timeline.addPredictions({}, {0.9f, 0.9f});
    expectSegments(update.tentativeSegments, {{0, 2, 0.9f}}, false);
    // The stored state must still equal one untouched scratch for the one slot, although two
    // speech frames were just evaluated.
    EXPECT_EQ(timeline.takeSnapshot().scratches, std::vector<DiarizerTimeline::SegmentScratch>(1));
    EXPECT_EQ(timeline.numFinalizedFrames(), 0);
    EXPECT_EQ(timeline.numTentativeFrames(), 2);

    // The next step replaces them: the speaker's tentative list holds only the latest guess.
    timeline.addPredictions({0.1f}, {0.1f, 0.9f});
    // Frame 0 is now finalized, so the tentative values stand for frames 1 and 2 and the 0.9 gives
    // [2, 3). The earlier guess of [0, 2) is gone.
    const auto speaker = timeline.speakers().at(0);
    EXPECT_TRUE(speaker->finalizedSegments().empty());
    expectSegments(speaker->tentativeSegments(), {{2, 3, 0.9f}}, false);
}

TEST(DiarizerTimelineSegments, SplittingAFinalizedBlockFindsTheSameSegments) {
    const std::vector<float> stream = {0.1f, 0.9f, 0.9f, 0.2f, 0.8f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f};
    // Both ends are included, so the first or the second block is empty once. Speech lies in
    // frames 1 to 2, 4 and 8 to 10, which puts cuts inside runs, inside the one-frame gap and on
    // run borders.
    for (size_t split = 0; split <= stream.size(); ++split) {
        DiarizerTimeline joined(detectorConfig(0, 1, 1, 1));
        DiarizerTimeline parts(detectorConfig(0, 1, 1, 1));
        const auto whole = joined.addPredictions(stream, {});
        auto first = parts.addPredictions({stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)}, {});
        const auto second = parts.addPredictions({stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()}, {});
        // An update reports only the segments finalized by its own step, so the two lists have to
        // be joined. Tentative segments describe the latest state, so the second step's list is
        // compared by itself.
        first.finalizedSegments.insert(first.finalizedSegments.end(), second.finalizedSegments.begin(),
                                       second.finalizedSegments.end());
        EXPECT_EQ(spans(first.finalizedSegments), spans(whole.finalizedSegments)) << "split at " << split;
        EXPECT_EQ(spans(second.tentativeSegments), spans(whole.tentativeSegments)) << "split at " << split;
    }
}

namespace {

// A random probability stream: each slot goes in and out of speech, with values near and
// exactly at the thresholds and the odd NaN.
std::vector<float> randomStream(std::mt19937_64& rng, int64_t frames, int64_t slots, float onset, float offset) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<bool> speaking(static_cast<size_t>(slots), false);
    std::vector<float> values;
    for (int64_t f = 0; f < frames; ++f) {
        // Values are interleaved by frame: slot s of frame f is at index f * slots + s, the layout
        // addPredictions() is given.
        for (int64_t s = 0; s < slots; ++s) {
            // A 15 % chance of switching at each frame makes speech and silence last about 1 /
            // 0.15, or nearly 7 frames, on average.
            if (unit(rng) < 0.15f) speaking[static_cast<size_t>(s)] = !speaking[static_cast<size_t>(s)];
            const float draw = unit(rng);
            // Speech values run from 0.35 to 1 and silence from 0 to 0.65. The overlap makes
            // values cross the thresholds in both states, which yields short runs and short gaps.
            float p = speaking[static_cast<size_t>(s)] ? 0.35f + 0.65f * unit(rng) : 0.65f * unit(rng);
            // About 9 % of the values are replaced: 4 % by the onset threshold, 4 % by the offset
            // threshold and 1 % by NaN.
            if (draw < 0.04f) p = onset;
            else if (draw < 0.08f) p = offset;
            else if (draw < 0.09f) p = std::nanf("");
            values.push_back(p);
        }
    }
    return values;
}

struct Collected {
    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> lastTentative;
};

// Sorted by slot, start and end, with the activity and state beside each.
std::vector<std::tuple<int64_t, int64_t, int64_t, float, bool>> detailed(const std::vector<DiarizerSegment>& segments) {
    std::vector<std::tuple<int64_t, int64_t, int64_t, float, bool>> result;
    for (const auto& s : segments) {
        result.emplace_back(s.speakerIndex, s.startFrame, s.endFrame, s.activity, s.isFinalized);
    }
    // The steps may deliver segments in another order than one block does, so lists are sorted
    // before comparison. Activity is left out of the key because a NaN in it would break the
    // strict ordering std::sort requires.
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        return std::make_tuple(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
               std::make_tuple(std::get<0>(b), std::get<1>(b), std::get<2>(b));
    });
    return result;
}

// Within the frames seen (pads may reach past them) and never overlapping within a slot.
void expectWellFormed(const std::vector<DiarizerSegment>& segments, const DiarizerTimelineConfig& config, int64_t firstFrame,
                      int64_t endFrame) {
    std::map<int64_t, std::vector<DiarizerSegment>> bySlot;
    for (const auto& s : segments) {
        EXPECT_GE(s.speakerIndex, 0);
        EXPECT_LT(s.speakerIndex, config.numSpeakers);
        EXPECT_GE(s.startFrame, firstFrame - config.onsetPadFrames);
        // Unlike the start check, no pad is added here: a caller that allows the offset pad to
        // reach further includes it in endFrame.
        EXPECT_LE(s.endFrame, endFrame);
        EXPECT_LT(s.startFrame, s.endFrame);
        bySlot[s.speakerIndex].push_back(s);
    }
    for (auto& [slot, list] : bySlot) {
        // Sorting first means that only neighbours have to be compared.
        std::sort(list.begin(), list.end());
        for (size_t i = 1; i < list.size(); ++i) {
            EXPECT_FALSE(list[i - 1].overlaps(list[i]))
                << "slot " << slot << ": [" << list[i - 1].startFrame << ", " << list[i - 1].endFrame << ") and ["
                << list[i].startFrame << ", " << list[i].endFrame << ")";
        }
    }
}

} // namespace

TEST(DiarizerTimelineSegments, RandomBlocksGiveTheSegmentsOfOneBlock) {
    size_t compared = 0;
    for (uint64_t seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // A fixed seed repeats a failing run with the same standard library. The distributions are
        // implementation-defined, so another library may draw other streams.
        std::mt19937_64 rng(seed);
        // Both bounds are included, so pick(0, 2) covers the three thresholds. Adding, dropping or
        // moving a call shifts each later draw of the seed.
        auto pick = [&rng](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(rng); };
        const float thresholds[] = {0.3f, 0.5f, 0.6f};
        const float onset = thresholds[pick(0, 2)];
        // Drawn independently of the onset, so the offset can also be the higher one, such as 0.6
        // against 0.3.
        const float offset = thresholds[pick(0, 2)];
        std::optional<int64_t> maxStored;
        // A third of the seeds keep every frame. Of the others a third keep none, and the rest
        // keep 1 to 20.
        if (pick(0, 2) != 0) maxStored = pick(0, 2) == 0 ? 0 : pick(1, 20);
        const int64_t slots = pick(1, 4);
        const int64_t padOn = pick(0, 3);
        const int64_t padOff = pick(0, 3);
        const int64_t minOn = pick(0, 4);
        const int64_t minOff = pick(0, 5);
        const auto activity = pick(0, 1) ? DiarizerActivityType::logits : DiarizerActivityType::sigmoids;
        const bool storeSegments = pick(0, 3) != 0;
        const DiarizerTimelineConfig config(slots, 0.08f, onset, offset, padOn, padOff, minOn, minOff, activity, maxStored,
                                            storeSegments);
        const int64_t n = config.numSpeakers;
        const int64_t frames = pick(0, 400);
        const auto stream = randomStream(rng, frames, n, onset, offset);

        DiarizerTimeline joined(config);
        const auto whole = joined.addPredictions(stream, {});

        DiarizerTimeline parts(config);
        std::vector<DiarizerSegment> finalized;
        int64_t position = 0;
        while (position < frames) {
            // A count of 0 is possible and gives a step that brings only tentative frames.
            const int64_t count = std::min(frames - position, pick(0, 25));
            // The tentative values are drawn afresh and have nothing to do with the frames that
            // follow in the stream. If they leaked into the detector state, the comparison with
            // the single block would show it.
            const auto tentative = randomStream(rng, pick(0, 6), n, onset, offset);
            // The iterators count values, not frames: with 3 slots, position 10 and count 5, the
            // step passes values 30 to 44.
            const auto update =
                parts.addPredictions({stream.begin() + position * n, stream.begin() + (position + count) * n}, tentative);
            position += count;
            finalized.insert(finalized.end(), update.finalizedSegments.begin(), update.finalizedSegments.end());
            // A finalized segment has to end within the finalized frames, its offset pad included,
            // while a tentative one may reach past the last frame by that pad.
            expectWellFormed(update.finalizedSegments, config, 0, position);
            expectWellFormed(update.tentativeSegments, config, 0, parts.numFrames() + config.offsetPadFrames);
            if (config.storeSegments) {
                for (const auto& [slot, speaker] : parts.speakers()) {
                    // Both lists are checked together, since a finalized and a tentative segment
                    // of one slot must not overlap either.
                    auto all = speaker->finalizedSegments();
                    const auto tentativeList = speaker->tentativeSegments();
                    all.insert(all.end(), tentativeList.begin(), tentativeList.end());
                    expectWellFormed(all, config, 0, parts.numFrames() + config.offsetPadFrames);
                }
            }
            // Only the newest frames are kept. At position 30 with a limit of 20, the stored
            // values start at frame 10 of the stream, which is the offset used below.
            const int64_t kept = maxStored ? std::min(position, *maxStored) : position;
            // Compared bit for bit: the stream holds NaNs.
            const auto stored = parts.finalizedPredictions();
            ASSERT_EQ(stored.size(), static_cast<size_t>(kept * n));
            for (size_t i = 0; i < stored.size(); ++i) {
                ASSERT_EQ(std::bit_cast<uint32_t>(stored[i]),
                          std::bit_cast<uint32_t>(stream[static_cast<size_t>((position - kept) * n) + i]))
                    << "value " << i;
            }
        }
        // The checks inside the loop are mostly non-fatal; this ends the test at the first bad
        // seed instead of repeating the failure for the remaining ones.
        ASSERT_FALSE(::testing::Test::HasFailure());

        // Activities are compared exactly too, so cutting the stream must not change the order in
        // which a run's values are added.
        EXPECT_EQ(detailed(finalized), detailed(whole.finalizedSegments));
        compared += finalized.size();
        // Equal segments are not enough: the state carried into the next block has to match as
        // well, or the two timelines could drift apart later.
        EXPECT_EQ(parts.takeSnapshot().scratches, joined.takeSnapshot().scratches);
        // What is still pending or running comes out alike as well.
        EXPECT_EQ(detailed(parts.addPredictions({}, {}).tentativeSegments), detailed(joined.addPredictions({}, {}).tentativeSegments));
        // And a rebuild over the whole stream agrees with both.
        DiarizerTimeline rebuilt(config);
        EXPECT_EQ(detailed(rebuilt.rebuild(stream, {}, false, false).finalizedSegments), detailed(finalized));
        if (config.storeSegments) {
            // The storage limit trims predictions, not segments: each speaker's finalized list
            // still has to hold all segments its slot produced over the whole stream.
            for (const auto& [slot, speaker] : parts.speakers()) {
                std::vector<DiarizerSegment> ofSlot;
                for (const auto& s : finalized) {
                    if (s.speakerIndex == slot) ofSlot.push_back(s);
                }
                EXPECT_EQ(detailed(speaker->finalizedSegments()), detailed(ofSlot));
            }
        }
    }
    // The streams are busy enough for the comparison to mean something.
    EXPECT_GT(compared, 1000u);
}
