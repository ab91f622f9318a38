/*
 * Drives DiarizerTimeline with small hand-made probability arrays and checks what it stores, which
 * segments it reports and which speaker objects it keeps. The arrays are frame-major: one value
 * per slot for a frame, then the next frame, so a two-slot block of 12 values is 6 frames.
 * Segments are compared as {slot, start, end} with the end frame excluded, counted in absolute
 * frames that go on growing when old frames are trimmed. Tests of refused calls take a snapshot
 * first and compare it with one taken afterwards, so a half-applied step shows up.
 */
#include "speech/Diarizer/DiarizerTimeline.h"

#include "TimelineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

using namespace kelvane;
using namespace kelvane::testing;

namespace {

using Kind = DiarizerTimelineError::Kind;

// Frame f of slot s holds f + s / 10, so every value names its place.
float numbered(int64_t frame, int64_t slot) { return static_cast<float>(frame) + static_cast<float>(slot) / 10.0f; }

// Four slots unless said otherwise.
std::vector<float> numberedFrames(int64_t firstFrame, int64_t frames, int64_t slots = 4) {
    // The slot index runs fastest: numberedFrames(3, 2) gives 3.0, 3.1, 3.2, 3.3, 4.0, 4.1, 4.2,
    // 4.3, and zero frames give an empty block. Expected values come from the same float
    // arithmetic in numbered(), so tests can compare them exactly.
    std::vector<float> values;
    for (int64_t f = firstFrame; f < firstFrame + frames; ++f) {
        for (int64_t s = 0; s < slots; ++s) values.push_back(numbered(f, s));
    }
    return values;
}

// Slot 0 speaks on frames 1-2 and 4-5 of these six; slot 1 on frames 0-1.
std::vector<float> twoSpeakerFrames() { return {0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f}; }

// NaN is unequal to itself, so EXPECT_EQ could not check for it; the value is printed when the
// check fails.
void expectNaN(float value) { EXPECT_TRUE(std::isnan(value)) << value; }

} // namespace

TEST(DiarizerTimelineConfig, DescriptionNamesEverySetting) {
    // The second row gives the four frame counts the different values 1, 2, 3 and 4, so a swap of
    // two of them changes the text. The constructor takes the activity type before
    // maxStoredFrames, while the description prints them the other way round.
    const struct {
        DiarizerTimelineConfig config;
        std::string expected;
    } rows[] = {
        {DiarizerTimelineConfig::sortformerDefault(),
         "DiarizerTimelineConfig(numSpeakers: 4, frameDurationSeconds: 0.08, onsetThreshold: 0.5, offsetThreshold: 0.5, "
         "onsetPadFrames: 0, offsetPadFrames: 0, minFramesOn: 0, minFramesOff: 0, maxStoredFrames: nil, activityType: sigmoids, "
         "storeSegments: true)"},
        {DiarizerTimelineConfig(2, 0.1f, 0.6f, 0.4f, 1, 2, 3, 4, DiarizerActivityType::logits, 500, false),
         "DiarizerTimelineConfig(numSpeakers: 2, frameDurationSeconds: 0.1, onsetThreshold: 0.6, offsetThreshold: 0.4, "
         "onsetPadFrames: 1, offsetPadFrames: 2, minFramesOn: 3, minFramesOff: 4, maxStoredFrames: 500, activityType: logits, "
         "storeSegments: false)"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.config.description(), row.expected);
}

TEST(DiarizerTimeline, StartsEmpty) {
    const DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
    EXPECT_TRUE(timeline.tentativePredictions().empty());
    EXPECT_EQ(timeline.numFinalizedFrames(), 0);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.duration(), 0.0f);
    EXPECT_EQ(timeline.speakerCapacity(), 4);
    const auto snapshot = timeline.takeSnapshot();
    // Slots exist from the start although no speaker object does: the detector state already has
    // one entry for each of the four.
    EXPECT_EQ(snapshot.scratches, std::vector<DiarizerTimeline::SegmentScratch>(4));
    // An idle slot holds the lowest int64 as its start, which can't be mistaken for a frame number
    // counted from 0.
    EXPECT_EQ(snapshot.scratches[0].startFrame, std::numeric_limits<int64_t>::min());
    EXPECT_FALSE(snapshot.scratches[0].speaking);
}

TEST(DiarizerTimeline, RefusesAConfigurationChangedOutOfRange) {
    auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // lambdas would have four different types and the braced list would not deduce one element
    // type.
    for (auto change :
         {+[](DiarizerTimelineConfig& c) { c.numSpeakers = 0; }, +[](DiarizerTimelineConfig& c) { c.maxStoredFrames = -3; },
          +[](DiarizerTimelineConfig& c) { c.offsetPadFrames = -1; }, +[](DiarizerTimelineConfig& c) { c.minFramesOff = -1; }}) {
        // A fresh copy per change keeps the other settings valid, so the error can come from the
        // one changed field.
        auto broken = config;
        change(broken);
        try {
            DiarizerTimeline timeline(broken);
            ADD_FAILURE() << "accepted";
        } catch (const DiarizerTimelineError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidConfiguration);
        }
        // The constructor that takes predictions has to refuse too. The block is empty, so its
        // length gives no reason to refuse and the settings must be the cause.
        EXPECT_THROW(DiarizerTimeline(std::vector<float>{}, broken, true), DiarizerTimelineError);
    }
}

TEST(DiarizerTimeline, MisalignedBlocksAreRefusedAndChangeNothing) {
    struct Case {
        size_t finalized, tentative;
        Kind kind;
        // The number of values in the refused block, not of frames: 7 values over 4 slots leave a
        // remainder of 3.
        int64_t count;
    };
    const Case cases[] = {
        {7, 0, Kind::misalignedFinalizedPredictions, 7},
        {8, 6, Kind::misalignedTentativePredictions, 6},
        {7, 6, Kind::misalignedFinalizedPredictions, 7}, // the finalized block is checked first
        {0, 3, Kind::misalignedTentativePredictions, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.finalized) + " + " + std::to_string(c.tentative));
        DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
        timeline.upsertSpeaker("Ada", 3);
        // Four finalized frames, two tentative ones and a named speaker, so that a step that
        // changed part of the state before its check would differ from the snapshot.
        timeline.addPredictions(std::vector<float>(16, 0.9f), std::vector<float>(8, 0.9f));
        const auto before = timeline.takeSnapshot();
        const std::vector<float> finalized(c.finalized, 0.2f);
        const std::vector<float> tentative(c.tentative, 0.8f);

        auto expectRefused = [&](const std::function<void()>& step) {
            try {
                step();
                ADD_FAILURE() << "accepted";
            } catch (const DiarizerTimelineError& error) {
                EXPECT_EQ(error.kind(), c.kind);
                EXPECT_EQ(error.count(), c.count);
                EXPECT_EQ(error.speakerCount(), 4);
            }
            expectSameState(timeline.takeSnapshot(), before);
        };
        expectRefused([&] { timeline.addPredictions(finalized, tentative); });
        // The chunk says it has one frame in each block, but the expected count is still the array
        // length, such as 7.
        expectRefused([&] { timeline.addChunk(DiarizerChunkResult(4, finalized, 1, tentative, 1)); });
        expectRefused([&] { timeline.rebuild(finalized, tentative, false, true); });
        // This builds a separate object that fails in its constructor; the state check then just
        // looks at the untouched timeline.
        expectRefused([&] { DiarizerTimeline(finalized, tentative, DiarizerTimelineConfig::sortformerDefault(), false); });
    }
    try {
        DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
        timeline.addPredictions(std::vector<float>(7, 0.5f), {});
    } catch (const DiarizerTimelineError& error) {
        EXPECT_STREQ(error.what(), "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    }
}

TEST(DiarizerTimeline, KeepsOnlyTheLatestFramesWhenTrimming) {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.maxStoredFrames = 2;
    DiarizerTimeline timeline(config);
    // Frames 0-2 arrive first and are cut to 1-2; with 3 and 4 added, the cut leaves 3-4. Frame 5
    // is tentative and does not count towards the two stored frames.
    timeline.addPredictions(numberedFrames(0, 3), {});
    timeline.addPredictions(numberedFrames(3, 2), numberedFrames(5, 1));
    EXPECT_EQ(timeline.finalizedPredictions(), numberedFrames(3, 2));
    // The count includes trimmed frames. Storage therefore begins at absolute frame 5 - 2 = 3, and
    // queries use absolute numbers.
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(timeline.numTentativeFrames(), 1);
    expectNaN(timeline.probability(0, 1)); // trimmed away
    expectNaN(timeline.probability(0, 2));
    EXPECT_EQ(timeline.probability(0, 3), numbered(3, 0));
    EXPECT_EQ(timeline.probability(0, 4), numbered(4, 0)); // the last stored value of slot 0
    EXPECT_EQ(timeline.probability(3, 4), numbered(4, 3));
    expectNaN(timeline.probability(0, 5)); // not finalized yet
    // Tentative frames follow the finalized ones, so the one here is frame 5 and its neighbours 4
    // and 6 give NaN.
    EXPECT_EQ(timeline.tentativeProbability(2, 5), numbered(5, 2));
    expectNaN(timeline.tentativeProbability(2, 4));
    expectNaN(timeline.tentativeProbability(2, 6));

    // Finalizing stores the tentative frame and trims again.
    timeline.finalize();
    // Frames 3, 4 and 5 are cut to the last two.
    EXPECT_EQ(timeline.finalizedPredictions(), numberedFrames(4, 2));
    EXPECT_EQ(timeline.numFinalizedFrames(), 6);
}

TEST(DiarizerTimeline, StoresNoFramesWithMaxStoredFramesZeroYetFindsSegments) {
    auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    // Zero is a valid limit that means store nothing, while a negative one is refused as a broken
    // configuration.
    config.maxStoredFrames = 0;
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions(twoSpeakerFrames(), {0.9f, 0.1f});
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
    EXPECT_EQ(timeline.numFinalizedFrames(), 6);
    expectNaN(timeline.probability(0, 5));
    // Segments come from the detector's own state and don't need stored frames. Slot 0 speaks on
    // frames 1-2, which gives start 1 and end 3.
    EXPECT_EQ(sortedSpans(update.finalizedSegments), (std::vector<Span>{{0, 1, 3}, {1, 0, 2}}));
    // The run that began at finalized frame 4 goes on through tentative frame 6, so one segment
    // spans both blocks.
    EXPECT_EQ(spans(update.tentativeSegments), (std::vector<Span>{{0, 4, 7}}));
    timeline.finalize();
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
    EXPECT_EQ(timeline.numFinalizedFrames(), 7);
}

TEST(DiarizerTimeline, TrimmedStorageAlwaysEqualsTheTailOfTheStream) {
    std::mt19937 rng(5);
    // The limits lie on both sides of the largest step, 9 frames: with 7 a single step can replace
    // the whole store, with 50 it takes several.
    for (int64_t maxStored : {0, 1, 2, 7, 50}) {
        auto config = DiarizerTimelineConfig::defaultConfig(3, 0.08f);
        config.maxStoredFrames = maxStored;
        DiarizerTimeline timeline(config);
        int64_t frames = 0;
        for (int step = 0; step < 300; ++step) {
            // A count of 0 is possible, which makes a step that brings tentative frames alone.
            const int64_t count = std::uniform_int_distribution<int64_t>(0, 9)(rng);
            // The two tentative frames bear the numbers that the next finalized frames will have.
            // They are replaced at the next step, not promoted, so the cursor moves by count and
            // not by count + 2.
            timeline.addPredictions(numberedFrames(frames, count, 3), numberedFrames(frames + count, 2, 3));
            frames += count;
            const int64_t kept = std::min(frames, maxStored);
            // With 12 frames seen and a limit of 7, the stored block must be frames 5-11.
            ASSERT_EQ(timeline.finalizedPredictions(), numberedFrames(frames - kept, kept, 3)) << "step " << step;
            if (kept > 0) {
                EXPECT_EQ(timeline.probability(2, frames - kept), numbered(frames - kept, 2));
            }
            // The frame just before the store: the newest trimmed one, or -1 while nothing has
            // been trimmed.
            expectNaN(timeline.probability(0, frames - kept - 1));
        }
    }
}

TEST(DiarizerTimeline, ProbabilityQueriesOutsideTheStoredFramesAreNaN) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.addPredictions(numberedFrames(0, 3), numberedFrames(3, 2));
    // At the int64 limits, computing frame * 4 + slot or subtracting the cursor would overflow, so
    // the range has to be checked before such arithmetic.
    const int64_t big = std::numeric_limits<int64_t>::max();
    const int64_t small = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t speaker, frame;
    };
    for (const auto& c :
         std::vector<Case>{{-1, 0}, {4, 0}, {0, -1}, {0, 3}, {big, 0}, {small, 1}, {0, big}, {0, small}, {3, small + 1}}) {
        expectNaN(timeline.probability(c.speaker, c.frame));
    }
    // Finalized frames are 0-2 and tentative ones 3-4, so frame 2 lies just before the tentative
    // block and 5 just after it.
    for (const auto& c : std::vector<Case>{{-1, 3}, {4, 3}, {0, 2}, {0, 5}, {big, 3}, {0, big}, {0, small}}) {
        expectNaN(timeline.tentativeProbability(c.speaker, c.frame));
    }
    EXPECT_EQ(timeline.probability(1, 0), numbered(0, 1));
    EXPECT_EQ(timeline.tentativeProbability(3, 4), numbered(4, 3));
}

TEST(DiarizerTimeline, UpsertSpeakerByNameFillsTheLowestFreeSlot) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    // A speaker without a name still occupies its slot. With 0 and 2 taken, the first free slot
    // for Ada is 1.
    const auto first = timeline.upsertSpeaker(std::nullopt, 0);
    timeline.upsertSpeaker("Grace", 2);
    const auto ada = timeline.upsertSpeaker("Ada");
    ASSERT_TRUE(ada);
    EXPECT_EQ(ada->index(), 1);
    EXPECT_EQ(ada->name(), "Ada");
    EXPECT_EQ(timeline.speakers().at(1), ada);

    // An occupied slot keeps its object and takes the name.
    EXPECT_EQ(timeline.upsertSpeaker("Lin", 0), first);
    EXPECT_EQ(first->name(), "Lin");

    // Slots 0 to 2 are taken by now, which leaves 3.
    EXPECT_EQ(timeline.upsertSpeaker("Kim")->index(), 3);
    EXPECT_FALSE(timeline.upsertSpeaker("Nobody")); // every slot taken
    // An index outside 0-3 is refused with a false result, not an exception.
    EXPECT_FALSE(timeline.upsertSpeaker("Nobody", 5));
    EXPECT_FALSE(timeline.upsertSpeaker("Nobody", -1));
    EXPECT_EQ(timeline.speakers().size(), 4u);
}

TEST(DiarizerTimeline, UpsertSpeakerObjectMovesTheSegmentBeingBuiltOrRestartsTheSlot) {
    for (bool transfer : {true, false}) {
        SCOPED_TRACE(transfer ? "transfer" : "restart");
        DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
        // One slot, so two values are two frames. The run is still open and shows as a tentative
        // segment.
        timeline.addPredictions({0.9f, 0.9f}, {});
        const auto old = timeline.speakers().at(0);
        ASSERT_EQ(spans(old->tentativeSegments()), (std::vector<Span>{{0, 0, 2}}));

        // The object arrives with index 7, which this one-slot timeline doesn't have; inserting it
        // rewrites the index to 0.
        const auto given = std::make_shared<DiarizerSpeaker>("", 7, "Ada");
        EXPECT_EQ(timeline.upsertSpeaker(given, 0, transfer), given);
        EXPECT_EQ(given->index(), 0);
        EXPECT_EQ(timeline.speakers().at(0), given);
        // On a restart the old object keeps the segment it had and the new one begins with none.
        EXPECT_EQ(old->tentativeSegmentCount(), transfer ? 0 : 1);
        EXPECT_EQ(given->tentativeSegmentCount(), transfer ? 1 : 0);

        // The run ends: with the transfer it goes on in the new object; restarted, it is gone.
        const auto update = timeline.addPredictions({0.1f}, {});
        // Frame 2 is silent and closes the run at 0-2. After a restart the detector has no open
        // run, so the same silence closes nothing.
        const std::vector<Span> expected = transfer ? std::vector<Span>{{0, 0, 2}} : std::vector<Span>{};
        EXPECT_EQ(spans(update.finalizedSegments), expected);
        EXPECT_EQ(spans(given->finalizedSegments()), spans(update.finalizedSegments));
        EXPECT_EQ(given->tentativeSegmentCount(), 0);
    }

    // A run too short to show yet: the slot's last segment is an earlier one, which stays.
    DiarizerTimeline timeline(detectorConfig(0, 0, 2));
    // Frame 2 ends the run 0-1, which becomes a finalized segment. Frame 3 opens a run of one
    // frame that isn't shown, so the transfer has no segment to move and must not take the
    // finished one instead.
    timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.9f}, {});
    const auto old = timeline.speakers().at(0);
    ASSERT_EQ(spans(old->finalizedSegments()), (std::vector<Span>{{0, 0, 2}}));
    ASSERT_EQ(old->tentativeSegmentCount(), 0);
    const auto given = std::make_shared<DiarizerSpeaker>();
    timeline.upsertSpeaker(given, std::nullopt, true); // no free slot, no index: refused
    EXPECT_EQ(timeline.speakers().at(0), old);
    timeline.upsertSpeaker(given, 0, true);
    EXPECT_EQ(old->finalizedSegmentCount(), 1);
    EXPECT_FALSE(given->hasSegments());
    // Slot 1 doesn't exist in this one-slot timeline, and a null object has nothing to put into
    // slot 0; both are refused.
    EXPECT_FALSE(timeline.upsertSpeaker(given, 1, true));
    EXPECT_FALSE(timeline.upsertSpeaker(nullptr, 0, true));
}

TEST(DiarizerTimeline, RemoveSpeakerTakesTheObjectOutAndMayRestartTheSlot) {
    for (bool clear : {true, false}) {
        DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
        // Slot 0 speaks on frames 0-1 and its run is still open when the object is taken out. Slot
        // 1 stays silent and so has no object.
        timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {});
        EXPECT_FALSE(timeline.removeSpeaker(2, clear));
        EXPECT_FALSE(timeline.removeSpeaker(-1, clear));
        EXPECT_FALSE(timeline.removeSpeaker(1, clear)); // no object in slot 1
        const auto removed = timeline.removeSpeaker(0, clear);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->index(), 0);
        EXPECT_TRUE(timeline.speakers().empty());
        // The run of slot 0 goes on only when its state was kept; a new object takes it.
        const auto update = timeline.addPredictions({0.1f, 0.1f}, {});
        const std::vector<Span> expected = clear ? std::vector<Span>{} : std::vector<Span>{{0, 0, 2}};
        EXPECT_EQ(spans(update.finalizedSegments), expected);
        // A speaker object is made when there is a segment to hold, so the cleared slot stays
        // empty while the kept run brings a new object.
        EXPECT_EQ(timeline.speakers().count(0), clear ? 0u : 1u);
    }
}

TEST(DiarizerTimeline, FinalizeMakesEverythingTentativeFinal) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    timeline.addPredictions(twoSpeakerFrames(), {0.9f, 0.1f, 0.9f, 0.1f});
    const auto speaker = timeline.speakers().at(0);
    // Slot 0's run started at finalized frame 4 and covers the tentative frames 6 and 7.
    ASSERT_EQ(spans(speaker->tentativeSegments()), (std::vector<Span>{{0, 4, 8}}));
    timeline.finalize();
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.numFinalizedFrames(), 8);
    EXPECT_TRUE(timeline.tentativePredictions().empty());
    // 6 + 2 frames of two slots make 16 values.
    EXPECT_EQ(timeline.finalizedPredictions().size(), 16u);
    EXPECT_EQ(timeline.probability(0, 7), 0.9f);
    const auto finalized = speaker->finalizedSegments();
    EXPECT_EQ(spans(finalized), (std::vector<Span>{{0, 1, 3}, {0, 4, 8}}));
    EXPECT_FALSE(finalized.back().isFinalized); // moved unchanged
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    EXPECT_EQ(timeline.finalizedDuration(), 0.08f * 8.0f);

    // Later steps number frames from the advanced cursor, with the detector state of before.
    const auto update = timeline.addPredictions({0.1f, 0.1f}, {});
    // The detector still had the run from frame 4 open, so the silence at frame 8 closes it at
    // 4-8. Had the cursor stayed at 6, the end would be 6.
    EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{0, 4, 8}}));
    EXPECT_EQ(update.chunkResult.startFrame, 8);
}

TEST(DiarizerTimeline, RollbackWithAndWithoutKeepingSpeakers) {
    for (bool keeping : {true, false}) {
        SCOPED_TRACE(keeping ? "keeping" : "not keeping");
        DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
        const auto ada = timeline.upsertSpeaker("Ada", 0);
        const auto gone = timeline.upsertSpeaker("Gone", 2);
        // Slot 0 speaks on finalized frames 0-1 and tentative frame 2, so the snapshot holds an
        // open run of 0-3.
        timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {0.9f, 0.1f, 0.1f});
        const auto snapshot = timeline.takeSnapshot();

        ada->rename("Grace");
        timeline.removeSpeaker(2, false);
        // Slot 1 speaks on frames 2-3 and stops at 4, which creates its speaker object after the
        // snapshot was taken.
        timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
        ASSERT_TRUE(timeline.speakers().count(1));
        const auto later = timeline.speakers().at(1);

        timeline.rollback(snapshot, keeping);
        EXPECT_EQ(timeline.numFinalizedFrames(), 2);
        EXPECT_EQ(timeline.finalizedPredictions(), snapshot.finalizedPredictions);
        EXPECT_EQ(timeline.tentativePredictions(), snapshot.tentativePredictions);
        EXPECT_EQ(timeline.takeSnapshot().scratches, snapshot.scratches);
        EXPECT_EQ(timeline.speakers().at(0), ada); // the same object, restored
        // Segments are restored either way; the flag decides about the name, so Grace survives
        // when speakers are kept and Ada returns when not.
        EXPECT_EQ(ada->name(), keeping ? "Grace" : "Ada");
        EXPECT_EQ(spans(ada->finalizedSegments()), spans(snapshot.speakers.at(0).finalizedSegments));
        EXPECT_EQ(spans(ada->tentativeSegments()), (std::vector<Span>{{0, 0, 3}}));
        EXPECT_EQ(timeline.speakers().count(1), keeping ? 1u : 0u); // made after the snapshot
        if (keeping) {
            EXPECT_EQ(timeline.speakers().at(1), later);
        }
        EXPECT_EQ(timeline.speakers().count(2), 0u); // removed since: not made again
        // Rolling back leaves the name of an object outside the timeline alone.
        EXPECT_EQ(gone->name(), "Gone");
    }
}

TEST(DiarizerTimeline, SnapshotsMakeNewSpeakerObjectsAndMustFitTheSlots) {
    auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    DiarizerTimeline timeline(config);
    timeline.upsertSpeaker("Ada", 1);
    // Slot 0 has no name but speaks, so it gets an object of its own and the snapshot holds two
    // speakers.
    timeline.addPredictions(twoSpeakerFrames(), {0.9f, 0.9f});
    const auto snapshot = timeline.takeSnapshot();
    ASSERT_EQ(snapshot.speakers.size(), 2u);

    const DiarizerTimeline restored(DiarizerTimeline::ConfiguredSnapshot{config, snapshot});
    expectSameState(restored.takeSnapshot(), snapshot);
    for (const auto& [slot, speaker] : restored.speakers()) {
        // Restoring a snapshot into another timeline makes new objects with ids of their own;
        // rollback, by contrast, restores the existing ones.
        EXPECT_NE(speaker->id(), timeline.speakers().at(slot)->id());
        EXPECT_EQ(speaker->index(), slot);
    }
    EXPECT_EQ(restored.speakers().at(1)->name(), "Ada");
    EXPECT_EQ(restored.probability(1, 0), 0.9f);

    auto withoutSegments = config;
    withoutSegments.storeSegments = false;
    // Without stored segments the speakers are dropped, but the frames stay: 6 finalized and 1
    // tentative.
    const DiarizerTimeline bare(snapshot, withoutSegments);
    EXPECT_TRUE(bare.speakers().empty());
    EXPECT_EQ(bare.numFrames(), 7);

    // A snapshot with detector state for another number of slots is refused.
    auto misfit = snapshot;
    // One detector entry is left for two slots. The speakers and frames stay as they were, so this
    // mismatch is the reason for the refusal.
    misfit.scratches.pop_back();
    try {
        DiarizerTimeline wrong(misfit, config);
        ADD_FAILURE() << "accepted";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error.kind(), Kind::invalidConfiguration);
        EXPECT_STREQ(error.what(), "The timeline configuration's numSpeakers (2) must be the snapshot's slot count (1).");
    }
    // Moves the timeline past the snapshot. Otherwise a rollback that was partly done before the
    // throw could leave the same state and pass unnoticed.
    timeline.addPredictions({0.1f, 0.1f}, {});
    const auto before = timeline.takeSnapshot();
    EXPECT_THROW(timeline.rollback(misfit, false), DiarizerTimelineError);
    expectSameState(timeline.takeSnapshot(), before);
}

TEST(DiarizerTimeline, ResetsKeepNoneAllOrTheChosenSpeakers) {
    auto fill = [](DiarizerTimeline& timeline) {
        timeline.upsertSpeaker("Ada", 2);
        // Frames 1 to 3 hold values of 1.0 and up in each slot, so all three slots speak and get
        // objects, while slot 2 alone has a name.
        timeline.addPredictions(numberedFrames(0, 3, 3), numberedFrames(3, 1, 3));
    };
    auto expectNoFrames = [](const DiarizerTimeline& timeline) {
        EXPECT_EQ(timeline.numFrames(), 0);
        EXPECT_TRUE(timeline.finalizedPredictions().empty());
        EXPECT_TRUE(timeline.tentativePredictions().empty());
        EXPECT_FALSE(timeline.hasSegments());
        // The detector must be idle again too, or a run from before the reset would reach into the
        // new frames.
        EXPECT_EQ(timeline.takeSnapshot().scratches, std::vector<DiarizerTimeline::SegmentScratch>(3));
    };
    const auto config = DiarizerTimelineConfig::defaultConfig(3, 0.08f);

    DiarizerTimeline none(config);
    fill(none);
    ASSERT_EQ(none.speakers().size(), 3u);
    none.reset();
    expectNoFrames(none);
    EXPECT_TRUE(none.speakers().empty());

    DiarizerTimeline all(config);
    fill(all);
    // A copy of the map, whose pointers show that the kept speakers are the same objects.
    const auto kept = all.speakers();
    all.reset(true);
    expectNoFrames(all);
    EXPECT_EQ(all.speakers(), kept);

    DiarizerTimeline named(config);
    fill(named);
    // The predicate keeps the speakers for which it returns true, here the named one in slot 2.
    named.reset([](const DiarizerSpeaker& speaker) { return speaker.name().has_value(); });
    expectNoFrames(named);
    ASSERT_EQ(named.speakers().size(), 1u);
    EXPECT_EQ(named.speakers().at(2)->name(), "Ada");

    // A predicate that throws leaves the timeline as it was.
    DiarizerTimeline failing(config);
    fill(failing);
    const auto before = failing.takeSnapshot();
    // For the state to survive, the choice of speakers has to be finished before anything is
    // cleared.
    EXPECT_THROW(failing.reset([](const DiarizerSpeaker&) -> bool { throw std::runtime_error("no"); }), std::runtime_error);
    expectSameState(failing.takeSnapshot(), before);

    using Kept = DiarizerTimeline::KeptOnReset;
    // The casts compare the order of the enumerators, so reordering them can fail here even if the
    // resets still behave the same.
    EXPECT_LT(static_cast<int>(Kept::nothing), static_cast<int>(Kept::namedSpeakers));
    EXPECT_LT(static_cast<int>(Kept::allSpeakers), static_cast<int>(Kept::speakersWithoutSegments));
    EXPECT_LT(static_cast<int>(Kept::speakersWithoutSegments), static_cast<int>(Kept::speakersWithSegments));
}

TEST(DiarizerTimeline, RebuildEqualsOneStepFromAnEmptyTimeline) {
    const auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    const std::vector<float> tentative = {0.9f, 0.1f, 0.9f, 0.1f};

    DiarizerTimeline streamed(config);
    // Two earlier frames and, next, a named speaker. The rebuild must drop the frames, which is
    // why the count below is 6 and not 8, and keep Ada.
    streamed.addPredictions(numberedFrames(0, 2, 2), {});
    streamed.upsertSpeaker("Ada", 1);
    const auto rebuilt = streamed.rebuild(twoSpeakerFrames(), tentative, true, false);
    DiarizerTimeline fresh(config);
    const auto stepped = fresh.addPredictions(twoSpeakerFrames(), tentative);
    EXPECT_EQ(spans(rebuilt.finalizedSegments), spans(stepped.finalizedSegments));
    EXPECT_EQ(spans(rebuilt.tentativeSegments), spans(stepped.tentativeSegments));
    // The cursor restarts, so the rebuilt block is numbered from 0.
    EXPECT_EQ(rebuilt.chunkResult.startFrame, 0);
    EXPECT_EQ(rebuilt.chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(rebuilt.chunkResult.tentativeFrameCount, 2);
    EXPECT_EQ(streamed.numFinalizedFrames(), 6);
    EXPECT_EQ(streamed.finalizedPredictions(), twoSpeakerFrames());
    EXPECT_EQ(streamed.speakers().at(1)->name(), "Ada"); // kept, with new segments only
    EXPECT_EQ(spans(streamed.speakers().at(1)->finalizedSegments()), (std::vector<Span>{{1, 0, 2}}));

    // Complete: the tentative frames are finalized too; the initialisers do the same.
    auto trimmed = config;
    trimmed.maxStoredFrames = 3;
    // 6 + 2 frames are finalized and cut to the last 3, that is 6 values. The cut doesn't touch
    // the segments, which still begin at frame 1.
    const DiarizerTimeline complete(twoSpeakerFrames(), tentative, trimmed, true);
    EXPECT_EQ(complete.numFinalizedFrames(), 8);
    EXPECT_EQ(complete.numTentativeFrames(), 0);
    EXPECT_EQ(complete.finalizedPredictions().size(), 6u);
    EXPECT_EQ(spans(complete.speakers().at(0)->finalizedSegments()), (std::vector<Span>{{0, 1, 3}, {0, 4, 8}}));
    // Finalized frames alone, not marked complete: slot 0 is still speaking at the end, so its
    // last run stays tentative at 4-6.
    const DiarizerTimeline all(twoSpeakerFrames(), config, false);
    EXPECT_EQ(all.numFinalizedFrames(), 6);
    EXPECT_EQ(spans(all.speakers().at(0)->tentativeSegments()), (std::vector<Span>{{0, 4, 6}}));
}

TEST(DiarizerTimeline, AddChunkNumbersFramesFromTheCursorAndReturnsTheChunk) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    // Six values are three silent frames, which puts the cursor at 3.
    timeline.addPredictions(std::vector<float>(6, 0.1f), {});
    // The chunk claims to start at frame 100. Its frames still become 3 and 4, with 5 tentative,
    // while the returned chunk keeps the 100.
    const DiarizerChunkResult chunk(100, {0.9f, 0.1f, 0.1f, 0.1f}, 2, {0.7f, 0.7f}, 1);
    const auto update = timeline.addChunk(chunk);
    EXPECT_EQ(update.chunkResult.startFrame, 100);
    EXPECT_EQ(update.chunkResult.finalizedPredictions, chunk.finalizedPredictions);
    EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{0, 3, 4}}));
    // Slot 0 is silent on frame 4, so the speech on frame 5 is a new run for it as well as for
    // slot 1.
    EXPECT_EQ(sortedSpans(update.tentativeSegments), (std::vector<Span>{{0, 5, 6}, {1, 5, 6}}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(timeline.probability(0, 3), 0.9f);
}

TEST(DiarizerTimeline, WithoutStoredSegmentsOnlyTheUpdatesReportThem) {
    auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions(twoSpeakerFrames(), {0.9f, 0.9f});
    // The same runs are found as with storage, but no speaker object is made to hold them.
    EXPECT_EQ(sortedSpans(update.finalizedSegments), (std::vector<Span>{{0, 1, 3}, {1, 0, 2}}));
    // Slot 1 starts on the tentative frame 6, while slot 0's run has been open since frame 4.
    EXPECT_EQ(sortedSpans(update.tentativeSegments), (std::vector<Span>{{0, 4, 7}, {1, 6, 7}}));
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());
}
