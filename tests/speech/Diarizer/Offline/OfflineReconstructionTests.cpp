/*
 * Checks how per-window speaker activity becomes a timeline of labelled turns. Reconstruction maps
 * local speakers to global clusters, averages the speaker count over the windows covering a frame,
 * and lets the most voted clusters speak there. The resulting turns are merged across small gaps,
 * then filtered and freed of overlap. Frames with speech but no votes take a separate path through
 * ZeroVoteReembedder, whose run detection and assignment are also tested alone. Inputs are
 * hand-made grids and turn lists, small enough to work out each expected turn by hand.
 */
#include "speech/Diarizer/Offline/Utils/OfflineReconstruction.h"
#include "speech/Diarizer/Offline/Utils/ZeroVoteReembedder.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvane;

namespace {

struct ExpectedTurn {
    std::string speaker;
    float start, end;
};

std::vector<ExpectedTurn> turns(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<ExpectedTurn> result;
    for (const auto& s : segments) result.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return result;
}

// A size mismatch ends this helper at the assertion, so the loop never indexes past the shorter
// list. The tolerance absorbs the rounding of times built from frame durations.
void expectTurns(const std::vector<TimedSpeakerSegment>& segments, const std::vector<ExpectedTurn>& expected,
                 float tolerance = 1e-4f) {
    const auto got = turns(segments);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].speaker, expected[i].speaker) << "turn " << i;
        EXPECT_NEAR(got[i].start, expected[i].start, tolerance) << "turn " << i;
        EXPECT_NEAR(got[i].end, expected[i].end, tolerance) << "turn " << i;
    }
}

TimedSpeakerSegment segment(const char* speaker, float start, float end, float quality = 1.0f) {
    return TimedSpeakerSegment(speaker, {1.0f, 2.0f}, start, end, quality);
}

// Windows of `frames` frames of 0.1 s at the given offsets; `activity(window, frame)`
// gives the three local speakers' weights.
SegmentationOutput grid(std::vector<double> offsets, int64_t frames,
                        const std::function<std::vector<float>(size_t, size_t)>& activity) {
    SegmentationOutput out;
    out.numChunks = static_cast<int64_t>(offsets.size());
    out.numFrames = frames;
    out.numSpeakers = 3;
    out.frameDuration = 0.1;
    out.chunkOffsets = offsets;
    // Weights are indexed by window, then frame, then local speaker; each window gets the same
    // number of frames whatever its offset.
    for (size_t c = 0; c < offsets.size(); ++c) {
        std::vector<std::vector<float>> rows;
        for (size_t f = 0; f < static_cast<size_t>(frames); ++f) rows.push_back(activity(c, f));
        out.speakerWeights.push_back(rows);
    }
    return out;
}

// The minimum segment duration is set to 0 so that short test turns survive. The change runs
// afterwards and can therefore override it, and it may be empty, in which case calling it would
// throw.
OfflineReconstruction reconstruction(std::function<void(OfflineDiarizerConfig&)> change = {}) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.minSegmentDurationSeconds = 0.0;
    if (change) change(config);
    return OfflineReconstruction{config};
}

} // namespace

TEST(OfflineReconstruction, BuildsTurnsFromVotesAcrossOverlappingWindows) {
    // Two windows of 5 s at 0 and 2.5 s. Local speaker 0 of window 0 and local speaker 1 of
    // window 1 are the same global speaker (cluster 1); the other is cluster 0.
    const auto seg = grid({0.0, 2.5}, 50, [](size_t c, size_t f) -> std::vector<float> {
        const double t = (c == 0 ? 0.0 : 2.5) + static_cast<double>(f) * 0.1;
        const bool first = t < 3.0;
        // Both windows describe the same speech with the local slots swapped: up to 3 s window 0
        // uses slot 0 and window 1 slot 1, afterwards the other way round. Only the cluster table
        // can bring them together.
        if (c == 0) return {first ? 1.0f : 0.0f, first ? 0.0f : 1.0f, 0.0f};
        return {first ? 0.0f : 1.0f, first ? 1.0f : 0.0f, 0.0f};
    });
    const std::vector<std::vector<double>> centroids = {{1, 0}, {0, 1}};
    // The table is read as clusters[window][local speaker], with -2 for a slot that has no
    // cluster. Cluster index k is labelled S(k + 1), so cluster 1 becomes S2 and its turn carries
    // centroid {0, 1}.
    const auto segments = reconstruction().buildSegments(seg, {{1, 0, -2}, {0, 1, -2}}, centroids, nullptr);
    expectTurns(segments, {{"S2", 0.0f, 3.0f}, {"S1", 3.0f, 7.5f}});
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{0, 1}));
    EXPECT_FLOAT_EQ(segments[0].qualityScore, 1.0f);
}

TEST(OfflineReconstruction, SpeakerCountRoundsHalvesToEven) {
    // Frame coverage: window 0 has one speaker, window 1 (same frames) has two: 1.5 → 2.
    // Three windows with 3, 2 and 0 speakers average 2.5 → 2 (clamped to the clusters).
    auto twoWindows = grid({0.0, 0.0}, 10, [](size_t c, size_t) -> std::vector<float> {
        return c == 0 ? std::vector<float>{1, 0, 0} : std::vector<float>{1, 1, 0};
    });
    const std::vector<std::vector<double>> three = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    auto segments = reconstruction().buildSegments(twoWindows, {{0, 1, 2}, {0, 1, 2}}, three, nullptr);
    expectTurns(segments, {{"S1", 0.0f, 1.0f}}); // S2 overlaps S1 completely and is cut away
    // Keeping overlaps makes the rounded count visible as the number of turns, since each admitted
    // cluster covers the whole grid.
    auto nonExclusive = reconstruction([](auto& c) { c.postProcessing.exclusiveSegments = false; });
    expectTurns(nonExclusive.buildSegments(twoWindows, {{0, 1, 2}, {0, 1, 2}}, three, nullptr),
                {{"S1", 0.0f, 1.0f}, {"S2", 0.0f, 1.0f}});

    auto fourWindows = grid({0.0, 0.0, 0.0, 0.0}, 10, [](size_t c, size_t) -> std::vector<float> {
        const std::vector<std::vector<float>> rows = {{1, 1, 1}, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}};
        return rows[c];
    });
    // (3 + 3 + 2 + 3) / 4 = 2.75 → 3; with half a window less: (3 + 2) / 2 = 2.5 → 2.
    EXPECT_EQ(nonExclusive.buildSegments(fourWindows, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, three, nullptr).size(), 3u);
    // 1.5 and 2.5 must both give 2. Rounding halves up would give 3 speakers here, and rounding
    // them down would give 1 in the first case.
    auto pair = grid({0.0, 0.0}, 10, [](size_t c, size_t) -> std::vector<float> {
        return c == 0 ? std::vector<float>{1, 1, 1} : std::vector<float>{1, 1, 0};
    });
    EXPECT_EQ(nonExclusive.buildSegments(pair, {{0, 1, 2}, {0, 1, 2}}, three, nullptr).size(), 2u);
}

TEST(OfflineReconstruction, ZeroVoteFramesFallToClusterZeroOrAreReembedded) {
    // Window 1 has no cluster table entry: its speech counts but votes for nobody.
    const auto seg = grid({0.0, 10.0}, 100, [](size_t, size_t) -> std::vector<float> { return {0, 1, 0}; });
    const std::vector<std::vector<double>> centroids = {{1, 0}, {0, 1}};
    // Without votes all clusters tie at zero and the lowest index wins, so the speech after 10 s
    // goes to S1 although the same local speaker was S2 before.
    const std::vector<std::vector<int64_t>> clusters = {{-2, 1, -2}};
    expectTurns(reconstruction().buildSegments(seg, clusters, centroids, nullptr), {{"S2", 0.0f, 10.0f}, {"S1", 10.0f, 20.0f}});

    auto repairing = reconstruction([](auto& c) { c.zeroVoteReembed.enabled = true; });
    std::vector<std::pair<double, double>> asked;
    const SpanEmbedder embedder = [&](double start, double end) -> std::optional<std::vector<float>> {
        asked.emplace_back(start, end);
        // This vector lies closest to centroid {0, 1}, so the run moves to cluster 1 and joins the
        // S2 turn before it. The embedder must be asked once for the whole run from 10 to 20 s,
        // not once per frame.
        return std::vector<float>{0.1f, 0.9f};
    };
    expectTurns(repairing.buildSegments(seg, clusters, centroids, embedder), {{"S2", 0.0f, 20.0f}});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NEAR(asked[0].first, 10.0, 1e-9);
    EXPECT_NEAR(asked[0].second, 20.0, 1e-9);

    // A failing or mismatched embedding keeps the tie-break choice.
    const SpanEmbedder failing = [](double, double) -> std::optional<std::vector<float>> { return std::nullopt; };
    expectTurns(repairing.buildSegments(seg, clusters, centroids, failing), {{"S2", 0.0f, 10.0f}, {"S1", 10.0f, 20.0f}});
    const SpanEmbedder wrongLength = [](double, double) -> std::optional<std::vector<float>> { return std::vector<float>{1, 2, 3}; };
    expectTurns(repairing.buildSegments(seg, clusters, centroids, wrongLength), {{"S2", 0.0f, 10.0f}, {"S1", 10.0f, 20.0f}});
}

TEST(OfflineReconstruction, DegenerateInputs) {
    const auto r = reconstruction();
    SegmentationOutput empty;
    EXPECT_TRUE(r.buildSegments(empty, {}, {}, nullptr).empty());
    auto seg = grid({0.0}, 20, [](size_t, size_t) -> std::vector<float> { return {1, 0, 0}; });
    // A zero frame duration gives no time grid to place frames on, so the result is empty instead
    // of a division by zero.
    seg.frameDuration = 0.0;
    EXPECT_TRUE(r.buildSegments(seg, {{0}}, {}, nullptr).empty());
    // Without centroids there is one cluster, "S1", with an empty embedding.
    seg.frameDuration = 0.1;
    const auto single = r.buildSegments(seg, {{0, -2, -2}}, {}, nullptr);
    expectTurns(single, {{"S1", 0.0f, 2.0f}});
    EXPECT_TRUE(single[0].embedding.empty());
    // Missing offsets place windows at index × window duration.
    auto late = grid({0.0}, 20, [](size_t, size_t) -> std::vector<float> { return {1, 0, 0}; });
    // Two windows now share one offset entry. The second starts at 1 × 10 s, the configured window
    // duration, and not at 2 s where the first one's 20 frames end.
    late.numChunks = 2;
    late.speakerWeights.push_back(late.speakerWeights[0]);
    expectTurns(r.buildSegments(late, {{0, -2, -2}, {0, -2, -2}}, {{1.0}}, nullptr), {{"S1", 0.0f, 2.0f}, {"S1", 10.0f, 12.0f}});
}

TEST(OfflineReconstruction, MergeSanitizeAndExclusiveRules) {
    struct Row {
        const char* what;
        std::function<void(OfflineDiarizerConfig&)> change;
        std::vector<TimedSpeakerSegment> input;
        std::vector<ExpectedTurn> expected;
    };
    const std::vector<Row> rows = {
        {"gap 0.05 merges", {}, {segment("S1", 0, 2), segment("S1", 2.05f, 4)}, {{"S1", 0, 4}}},
        {"gap 0.2 stays apart", {}, {segment("S1", 0, 2), segment("S1", 2.2f, 4)}, {{"S1", 0, 2}, {"S1", 2.2f, 4}}},
        {"minDurationOff widens the gap",
         [](auto& c) { c.segmentation.minDurationOff = 0.3; },
         {segment("S1", 0, 2), segment("S1", 2.2f, 4)},
         {{"S1", 0, 4}}},
        {"another speaker in between keeps them apart",
         {},
         {segment("S1", 0, 2), segment("S2", 1, 1.5f), segment("S1", 2.05f, 4)},
         {{"S1", 0, 2}, {"S1", 2.05f, 4}}},
        {"short turns dropped",
         [](auto& c) {
             // The stricter of the two minimums decides: the 0.8 s turn exceeds minDurationOn but
             // not the 1 s segment minimum and is dropped, while a turn of exactly 1 s stays.
             c.embedding.minSegmentDurationSeconds = 1.0;
             c.segmentation.minDurationOn = 0.5;
         },
         {segment("S1", 0, 0.8f), segment("S2", 3, 4)},
         {{"S2", 3, 4}}},
        {"overlap cut", {}, {segment("S1", 0, 5), segment("S2", 3, 8)}, {{"S1", 0, 5}, {"S2", 5, 8}}},
        {"contained turn dropped", {}, {segment("S1", 0, 5), segment("S2", 3, 4)}, {{"S1", 0, 5}}},
        {"non-exclusive keeps overlap",
         [](auto& c) { c.postProcessing.exclusiveSegments = false; },
         {segment("S1", 0, 5), segment("S2", 3, 8)},
         {{"S1", 0, 5}, {"S2", 3, 8}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = reconstruction(row.change);
        // The larger setting is the gap that may be bridged, so a minDurationOff of 0.3 s lets the
        // 0.2 s pause merge that the defaults keep.
        const double gap = std::max(r.config.postProcessing.minGapDurationSeconds, r.config.segmentation.minDurationOff);
        // Merging comes before the overlap rules. In the row with another speaker in between, S2
        // lies inside S1 and is later removed, yet it still separates the two S1 turns because it
        // was present when they were merged.
        expectTurns(r.sanitize(r.mergeSegments(row.input, gap)), row.expected);
    }
    const auto r = reconstruction();
    const auto cut = r.excludeOverlaps({segment("S1", 0, 5, 1.0f), segment("S2", 3, 8, 0.5f)});
    // S2 loses 3 to 5 s and keeps 3 of its 5 s; its quality shrinks by the same share, from 0.5 to
    // 0.3.
    EXPECT_NEAR(cut[1].qualityScore, 0.5f * 3.0f / 5.0f, 1e-6);
    const auto merged = r.mergeSegments({segment("S1", 0, 1, 1.0f), segment("S1", 1, 4, 0.2f)}, 0.1);
    // The merged quality is weighted by duration: 1 s at 1.0 and 3 s at 0.2 give 1.6 / 4 = 0.4,
    // where a plain mean would be 0.6.
    EXPECT_NEAR(merged[0].qualityScore, (1 * 1.0f + 3 * 0.2f) / 4, 1e-6);
}

TEST(OfflineReconstruction, SpeakerDatabaseAveragesEachLabel) {
    // The turns all last 1 s with quality 1, so the expected averages hold whether or not turns
    // are weighted.
    std::vector<TimedSpeakerSegment> segments = {
        TimedSpeakerSegment("S1", {1, 3}, 0, 1, 1), TimedSpeakerSegment("S2", {5, 5}, 1, 2, 1),
        TimedSpeakerSegment("S1", {3, 5}, 2, 3, 1), TimedSpeakerSegment("S1", {9, 9, 9}, 3, 4, 1)};
    const auto database = OfflineReconstruction::buildSpeakerDatabase(segments);
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4})); // the odd-length embedding is left out
    EXPECT_EQ(database.at("S2"), (std::vector<float>{5, 5}));
}

TEST(ZeroVoteReembedder, DetectsRunsAndAssigns) {
    // Frames: counts and two clusters' activations.
    const std::vector<int64_t> counts = {1, 1, 2, 1, 1, 1, 1, 0, 1};
    // Values are stored frame by frame with two clusters each, so index 8 is frame 4, cluster 0:
    // the only frame with a vote.
    const std::vector<double> activation = {0, 0, 0, 0, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // A run consists of frames with a count of exactly 1 and no activation, and its end is
    // exclusive. Frame 2 (count 2), frame 4 (a vote) and frame 7 (count 0) break the sequence.
    // Frames 0 to 1 and 5 to 6 last 0.2 s and qualify; frames 3 and 8 stand alone with 0.1 s,
    // under the 0.15 s minimum.
    const auto runs = ZeroVoteReembedder::detectRuns(counts, activation, 2, 0.1, 0.15);
    EXPECT_EQ(runs, (std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {5, 7}}));
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns(counts, activation, 2, 0.0, 0.0).empty());
    // 29 frames of 0.017 s last 0.493 s and are too short for 0.5 s; 30 frames qualify.
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns(std::vector<int64_t>(29, 1), std::vector<double>(29, 0.0), 1, 0.017, 0.5).empty());
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(std::vector<int64_t>(30, 1), std::vector<double>(30, 0.0), 1, 0.017, 0.5).size(), 1u);

    // The embedding is equally close to both centroids, and the lower index must win so that the
    // result is repeatable.
    const auto tie = ZeroVoteReembedder::assignment({1, 1}, {{1, 0}, {0, 1}});
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->clusterIndex, 0);
    EXPECT_EQ(ZeroVoteReembedder::assignment({0, 2}, {{1, 0}, {0, 1}})->clusterIndex, 1);
    // No assignment is made when nothing can be compared: a length mismatch, a NaN component, an
    // all-zero centroid or an empty embedding. The caller then keeps its tie-break choice.
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 2}, {{1, 0, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, NAN}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{0, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({}, {{1}}));
}
