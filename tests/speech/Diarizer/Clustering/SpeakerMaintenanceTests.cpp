/*
 * Runs SpeakerManager's upkeep operations (permanence flags, merging, pair search, removal,
 * segment reassignment, statistics) and compares both the resulting table and the exact log lines.
 * Tests mostly fill a manager through managerWith and open a LogLines afterwards, so the lines
 * written during setup stay out of the expectations. Taking the log also empties it, which lets
 * one test check several phases in turn. Refused operations matter as much as successful ones: the
 * tests check that they leave speakers, histories and the identifier counter as they were.
 */
#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "tests/speech/Diarizer/Clustering/SpeakerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace kelvane;
using namespace kelvane::speakertest;
using Pair = SpeakerManager::MergeablePair;

namespace {

// One row of a test table. The fields with defaults come last, so a row such as {"3", 3} is enough
// when only the identifier and the embedding axis matter.
struct Entry {
    std::string id;
    size_t direction;
    bool permanent = false;
    double updatedAt = 0.0; // 0: now
    // Number of raw embeddings to give the speaker; their segment numbers are chosen by
    // managerWith.
    size_t historyLength = 0;
};

// Upserts the entries in the order given, so that order is also the insertion order. Each speaker
// gets duration 2.0, update count 1 and creation time 1.0, the figures from which the merge test
// derives its sums.
SpeakerManager managerWith(const std::vector<Entry>& entries) {
    SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
    int segmentNumber = 0;
    for (const Entry& e : entries) {
        std::vector<double> times(e.historyLength, 1.0);
        // An updatedAt of exactly 0.0 becomes nullopt here, so an entry cannot ask for the time
        // zero itself.
        manager.upsertSpeaker(e.id, "Name " + e.id, axis(e.direction), 2.0f, history(times, segmentNumber, 256), 1, 1.0,
                              e.updatedAt == 0.0 ? std::nullopt : std::optional<double>(e.updatedAt), e.permanent);
        // Keeps segment names of different speakers apart: the first history starts at segment 0,
        // the second at 100. This holds while no history is longer than 100 entries.
        segmentNumber += 100;
    }
    return manager;
}

} // namespace

// Setting or revoking the flag on an unknown identifier only logs a warning; it must not create
// the speaker as a side effect.
TEST(SpeakerMaintenance, Permanence) {
    SpeakerManager manager = managerWith({{"1", 1}, {"9", 9}, {"10", 10}});
    LogLines log;
    manager.makeSpeakerPermanent("42");
    manager.makeSpeakerPermanent("10");
    manager.makeSpeakerPermanent("9");
    // "10" comes before "9", which is neither numeric order nor the order in which the two were
    // inserted.
    EXPECT_EQ(manager.permanentSpeakerIds(), (std::vector<std::string>{"10", "9"}));
    manager.revokePermanence("42");
    manager.revokePermanence("10");
    EXPECT_EQ(manager.permanentSpeakerIds(), (std::vector<std::string>{"9"}));
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"warning SpeakerManager: Failed to mark speaker 42 as permanent (speaker not found).",
                                        "info SpeakerManager: Marking speaker 10 as permanent.",
                                        "info SpeakerManager: Marking speaker 9 as permanent.",
                                        "warning SpeakerManager: Failed to revoke permanence from speaker 42 (speaker not found).",
                                        "info SpeakerManager: Revoking permanence from speaker 10."}));
    EXPECT_FALSE(manager.hasSpeaker("42"));

    // "9" is still permanent at this point, so the reset has two flags to clear. The single line
    // counted below comes from marking "1".
    manager.makeSpeakerPermanent("1");
    manager.resetPermanentFlags();
    EXPECT_TRUE(manager.permanentSpeakerIds().empty());
    EXPECT_EQ(log.take().size(), 1u) << "clearing every flag logs nothing";
}

// Covers the argument order (source, destination, new name, stop if permanent) and the calls that
// must do nothing. A merge removes the source and adds its history, duration and update count to
// the destination.
TEST(SpeakerMaintenance, MergeSpeaker) {
    SpeakerManager manager = managerWith({{"1", 1, false, 0, 2}, {"2", 2, true, 0, 3}, {"3", 3}});
    const int64_t next = manager.nextSpeakerId();
    LogLines log;

    manager.mergeSpeaker("2", "1", std::nullopt, true);
    EXPECT_TRUE(manager.hasSpeaker("2")) << "a permanent source stays when told to stop";
    // Merging a speaker into itself, from an unknown source or into an unknown destination is
    // ignored. Without the first case a speaker could be deleted by its own merge.
    manager.mergeSpeaker("1", "1", std::nullopt, false);
    manager.mergeSpeaker("7", "1", std::nullopt, false);
    manager.mergeSpeaker("1", "7", std::nullopt, false);
    EXPECT_EQ(manager.speakerCount(), 3u);
    EXPECT_EQ(manager.getSpeaker("1")->rawEmbeddings.size(), 2u);

    // With the last argument false, permanence no longer protects the source. The sums are 2 + 3 =
    // 5 raw embeddings, 2.0 + 2.0 = 4.0 of duration and 1 + 1 = 2 updates, while the source's
    // permanent flag is not carried over.
    manager.mergeSpeaker("2", "1", std::nullopt, false);
    EXPECT_FALSE(manager.hasSpeaker("2"));
    const Speaker one = *manager.getSpeaker("1");
    EXPECT_EQ(one.name, "Name 1");
    EXPECT_EQ(one.rawEmbeddings.size(), 5u);
    EXPECT_EQ(one.duration, 4.0f);
    EXPECT_EQ(one.updateCount, 2);
    EXPECT_FALSE(one.isPermanent);

    // A given name replaces the destination's; with nullopt above, "Name 1" was kept.
    manager.mergeSpeaker("3", "1", std::string("Together"));
    EXPECT_EQ(manager.getSpeaker("1")->name, "Together");
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(manager.nextSpeakerId(), next);
    // Merging is silent, including the calls that were refused.
    EXPECT_TRUE(log.take().empty());
}

// The order inside a pair matters. The later speaker normally comes first and the earlier one
// second, but when the later one is permanent it takes the second place, whatever the flag of the
// earlier one.
TEST(SpeakerMaintenance, FindMergeablePairs) {
    struct Case {
        const char* name;
        bool firstPermanent, secondPermanent, excludeBoth;
        std::vector<Pair> expected;
        size_t skipLines;
    };
    // "a" and "b" lie 0.1 apart, well inside the stored limit, while "c" is on an unrelated axis
    // and must not appear in a pair. The last column counts the log lines about skipped pairs.
    const std::vector<Case> cases = {
        {"neither permanent", false, false, true, {{"b", "a"}}, 0},      {"second permanent", false, true, true, {{"a", "b"}}, 0},
        {"first permanent", true, false, true, {{"b", "a"}}, 0},         {"both permanent, excluded", true, true, true, {}, 1},
        {"both permanent, allowed", true, true, false, {{"a", "b"}}, 0},
    };
    for (const Case& c : cases) {
        SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
        manager.upsertSpeaker(Speaker("a", "A", atDistanceFromAxis0(0.0), 1, 1, 1, c.firstPermanent));
        manager.upsertSpeaker(Speaker("b", "B", atDistanceFromAxis0(0.1), 1, 1, 1, c.secondPermanent));
        manager.upsertSpeaker(Speaker("c", "C", axis(9)));
        LogLines log;
        EXPECT_EQ(manager.findMergeablePairs(std::nullopt, c.excludeBoth), c.expected) << c.name;
        const auto lines = log.take();
        EXPECT_EQ(lines.size(), c.skipLines) << c.name;
        if (c.skipLines) {
            EXPECT_EQ(lines[0], "info SpeakerManager: findMergeablePairs: Skipping a and b as both are permanent");
        }
        // The search only reports candidates; it merges nothing.
        EXPECT_EQ(manager.speakerCount(), 3u);
    }

    // The limit is exclusive; the argument wins over the stored threshold.
    SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
    // "a" and "c" share an axis, so their distance is 0, and "b" is at distance 1 from both.
    manager.upsertSpeaker(Speaker("a", "A", axis(0)));
    manager.upsertSpeaker(Speaker("b", "B", axis(1)));
    manager.upsertSpeaker(Speaker("c", "C", axis(0)));
    EXPECT_EQ(manager.findMergeablePairs(), (std::vector<Pair>{{"c", "a"}}));
    // A limit of 1.0 still leaves out the pairs with "b", which are exactly that far apart; 1.5
    // lets them in. By the same rule a limit of 0.0 rejects even the identical "a" and "c".
    EXPECT_EQ(manager.findMergeablePairs(1.0f), (std::vector<Pair>{{"c", "a"}}));
    EXPECT_EQ(manager.findMergeablePairs(1.5f), (std::vector<Pair>{{"b", "a"}, {"c", "a"}, {"c", "b"}}));
    EXPECT_TRUE(manager.findMergeablePairs(0.0f).empty());
}

// The second argument protects permanent speakers. An unknown identifier gives a different warning
// from a protected one, so the two refusals can be told apart in the log.
TEST(SpeakerMaintenance, RemoveSpeaker) {
    SpeakerManager manager = managerWith({{"3", 3, true}, {"4", 4}});
    const int64_t next = manager.nextSpeakerId();
    LogLines log;
    manager.removeSpeaker("3", true);
    EXPECT_TRUE(manager.hasSpeaker("3"));
    manager.removeSpeaker("3", false);
    EXPECT_FALSE(manager.hasSpeaker("3"));
    manager.removeSpeaker("7", true);
    manager.removeSpeaker("4");
    EXPECT_EQ(manager.speakerCount(), 0u);
    // The counter does not fall back when the table empties, so the identifier of a removed
    // speaker is not handed out again by these calls.
    EXPECT_EQ(manager.nextSpeakerId(), next);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"warning SpeakerManager: Failed to remove speaker: 3 (Speaker is permanent)",
                                                    "info SpeakerManager: Removing speaker: 3",
                                                    "warning SpeakerManager: Failed to remove speaker: 7 (Speaker not found)",
                                                    "info SpeakerManager: Removing speaker: 4"}));
}

TEST(SpeakerMaintenance, RemoveInactiveSpeakers) {
    // Times are set relative to the present because the duration form of the call measures from
    // the clock. Speaker "3", 5 seconds old, has 55 seconds to spare on a slow run, and "4" is 1
    // second past the limit.
    const double now = speakerTimestampNow();
    const std::vector<Entry> entries = {
        {"1", 1, false, now - 120}, {"2", 2, true, now - 120}, {"3", 3, false, now - 5}, {"4", 4, false, now - 61}};
    SpeakerManager manager = managerWith(entries);
    LogLines log;
    manager.removeSpeakersInactive(std::chrono::seconds(60), true);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"info SpeakerManager: Removing speaker 1 due to inactivity",
                                                    "info SpeakerManager: Removing speaker 4 due to inactivity"}));
    // "2" is as old as "1" and survived only through its permanent flag; without that protection
    // it goes too.
    manager.removeSpeakersInactive(std::chrono::seconds(60), false);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"3"}));

    // Strictly earlier than the date.
    SpeakerManager dated = managerWith({{"1", 1, false, 100.0}, {"2", 2, false, 99.5}, {"3", 3, true, 50.0}});
    // "1" was updated at exactly 100.0 and stays, "2" at 99.5 goes, and "3" at 50.0 is kept by its
    // flag.
    dated.removeSpeakersInactive(100.0, true);
    EXPECT_EQ(dated.speakerIds(), (std::vector<std::string>{"1", "3"}));
    // Moving the date just past 100.0 is enough to catch "1", and false gives up the protection of
    // "3".
    dated.removeSpeakersInactive(100.000001, false);
    EXPECT_TRUE(dated.speakerIds().empty());
}

TEST(SpeakerMaintenance, RemoveSpeakersByPredicate) {
    SpeakerManager manager = managerWith({{"1", 1}, {"2", 2, true}, {"3", 3}, {"4", 4}});
    LogLines log;
    // The predicate selects "1", "2" and "3"; the permanent "2" is then spared without a log line.
    manager.removeSpeakers([](const Speaker& speaker) { return speaker.id() != "4"; });
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"2", "4"})) << "permanent speakers stay by default";
    EXPECT_EQ(log.take(), (std::vector<std::string>{"info SpeakerManager: Removing speaker 1 based on predicate",
                                                    "info SpeakerManager: Removing speaker 3 based on predicate"}));
    manager.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(manager.speakerCount(), 0u);
}

TEST(SpeakerMaintenance, ReassignSegment) {
    // The histories hold segments 0 to 2 for "1" and 100 to 149 for "2".
    SpeakerManager manager = managerWith({{"1", 1, false, 10.0, 3}, {"2", 2, false, 20.0, 50}});
    const Speaker one = *manager.getSpeaker("1");
    const Speaker two = *manager.getSpeaker("2");
    LogLines log;

    // Segment 100 exists, but with "2", so looking it up under "1" must fail. The JSON comparisons
    // below show that a refused call leaves neither speaker half changed.
    EXPECT_FALSE(manager.reassignSegment(segment(100), "1", "2"));
    EXPECT_FALSE(manager.reassignSegment(segment(0), "1", "9"));
    EXPECT_FALSE(manager.reassignSegment(segment(0), "9", "1"));
    EXPECT_EQ(manager.getSpeaker("1")->toJSON(), one.toJSON());
    EXPECT_EQ(manager.getSpeaker("2")->toJSON(), two.toJSON());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"warning SpeakerManager: Segment " + segment(100) + " not found in speaker 1",
                                                    "warning SpeakerManager: One or both speakers not found: from=1, to=9",
                                                    "warning SpeakerManager: One or both speakers not found: from=9, to=1"}));

    // The same speaker on both sides: found, and the history stays as it is.
    EXPECT_TRUE(manager.reassignSegment(segment(0), "1", "1"));
    EXPECT_EQ(manager.getSpeaker("1")->toJSON(), one.toJSON());
    log.take();

    EXPECT_TRUE(manager.reassignSegment(segment(1), "1", "2"));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"info SpeakerManager: Reassigned segment " + segment(1) + " from 1 to 2"}));
    const Speaker from = *manager.getSpeaker("1");
    const Speaker to = *manager.getSpeaker("2");
    EXPECT_EQ(segmentIds(from.rawEmbeddings), (std::vector<std::string>{segment(0), segment(2)}));
    // 50 entries plus the one moved. The entry is appended at the end, and its embedding is
    // compared bit for bit with the snapshot taken before the move.
    ASSERT_EQ(to.rawEmbeddings.size(), 51u) << "the destination may grow beyond 50";
    EXPECT_EQ(to.rawEmbeddings.back().segmentId(), segment(1));
    EXPECT_TRUE(sameBits(to.rawEmbeddings.back().embedding(), one.rawEmbeddings[1].embedding()));
    // Nothing else moves.
    EXPECT_TRUE(sameBits(from.currentEmbedding, one.currentEmbedding));
    EXPECT_TRUE(sameBits(to.currentEmbedding, two.currentEmbedding));
    // Reassignment does not touch the update times, so it does not count as activity when inactive
    // speakers are removed.
    EXPECT_EQ(from.updatedAt, 10.0);
    EXPECT_EQ(to.updatedAt, 20.0);
    EXPECT_EQ(from.duration, one.duration);
    EXPECT_EQ(to.updateCount, two.updateCount);
}

// An empty manager yields zeros without dividing by the speaker count, and writes no line.
TEST(SpeakerMaintenance, GlobalStatistics) {
    SpeakerManager empty(0.84f, 0.56f, 1.0f, 2.0f);
    LogLines log;
    const auto none = empty.getGlobalSpeakerStats();
    EXPECT_EQ(none.totalSpeakers, 0);
    EXPECT_EQ(none.totalDuration, 0.0f);
    EXPECT_EQ(none.averageConfidence, 0.0f);
    EXPECT_EQ(none.speakersWithHistory, 0);
    EXPECT_TRUE(log.take().empty());

    struct Case {
        std::vector<int64_t> updateCounts;
        std::vector<float> durations;
        float averageConfidence;
        std::string line;
    };
    // Confidence is the mean update count divided by 10: (5 + 10 + 30) / 3 = 15 gives 1.50. The
    // returned value is capped at 1.0, but the log line shows the uncapped figure. Durations are
    // summed and then rounded to one decimal, so 1.25 + 2.5 + 3.71 = 7.46 prints as 7.5.
    const std::vector<Case> cases = {
        {{5, 10, 30},
         {1.25f, 2.5f, 3.71f},
         1.0f,
         "info SpeakerManager: Global stats - Speakers: 3, Duration: 7.5s, Avg confidence: 1.50, With history: 2"},
        {{1, 2},
         {0.04f, 0.0f},
         0.15f,
         "info SpeakerManager: Global stats - Speakers: 2, Duration: 0.0s, Avg confidence: 0.15, With history: 1"},
        {{3},
         {12.96f},
         0.3f,
         "info SpeakerManager: Global stats - Speakers: 1, Duration: 13.0s, Avg confidence: 0.30, With history: 1"},
    };
    for (const Case& c : cases) {
        SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
        for (size_t i = 0; i < c.updateCounts.size(); ++i) {
            // The second speaker gets no history, so three speakers give "With history: 2" and two
            // give 1.
            const std::vector<double> times(i == 1 ? 0 : 2, 1.0);
            manager.upsertSpeaker(std::to_string(i + 1), std::nullopt, axis(i), c.durations[i], history(times, 0, 256),
                                  c.updateCounts[i], std::nullopt, std::nullopt, false);
        }
        // Drops the lines written by the upserts, since this log was opened before the managers of
        // the loop.
        log.take();
        const auto stats = manager.getGlobalSpeakerStats();
        EXPECT_EQ(stats.totalSpeakers, static_cast<int64_t>(c.updateCounts.size()));
        EXPECT_FLOAT_EQ(stats.averageConfidence, c.averageConfidence);
        EXPECT_EQ(log.take(), (std::vector<std::string>{c.line}));
    }
}
