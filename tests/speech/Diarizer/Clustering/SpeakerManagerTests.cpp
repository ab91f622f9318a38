/*
 * Checks how SpeakerManager turns segment embeddings into speakers, and how its table and
 * identifier counter behave under initialisation, reset, upsert and copying. An assigned segment
 * is compared with the stored speakers; depending on the closest distance it refines that speaker,
 * only adds speaking time, or founds a new one if it is long enough. Most tests start from
 * diarizerManager, place speakers on separate axes so that distances are known in advance, and
 * compare whole speakers as JSON to prove that nothing changed. Log lines are part of the expected
 * behaviour.
 */
#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "tests/speech/Diarizer/Clustering/SpeakerTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kelvane;
using namespace kelvane::speakertest;

namespace {

// The distance findSpeaker reports when no speaker lies within the threshold.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The online diarizer's manager for a clustering threshold of 0.7.
SpeakerManager diarizerManager() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// A known speaker along one axis with a history of `historyLength` entries.
Speaker known(const std::string& id, size_t direction, size_t historyLength = 0, bool permanent = false) {
    // Duration 3.0 and the default update count enter the sums checked by the initialisation
    // tests. The two times are small fixed numbers, so results do not depend on the clock.
    Speaker speaker(id, "Known " + id, axis(direction), 3.0f, 1.0, 2.0, permanent);
    for (size_t i = 0; i < historyLength; ++i) {
        // Numbering starts at 0 for every speaker built here, so histories of two such speakers
        // share segment names. Tests that merge histories choose other numbers for the second one.
        speaker.rawEmbeddings.emplace_back(segment(static_cast<int>(i)), axis(direction), 1.0 + i);
    }
    return speaker;
}

// Keeps the order of the list, which is what the insertion-order tests compare.
std::vector<std::string> idsOf(const std::vector<Speaker>& speakers) {
    std::vector<std::string> ids;
    for (const Speaker& speaker : speakers) ids.push_back(speaker.id());
    return ids;
}

} // namespace

// Founding needs at least the minimum duration of 1.0 second. The table starts with next
// identifier 1 and highest 0, and both advance only when a speaker is really created.
TEST(SpeakerManager, CreatesTheFirstSpeakerOnlyFromALongEnoughSegment) {
    SpeakerManager manager = diarizerManager();
    EXPECT_EQ(manager.nextSpeakerId(), 1);
    EXPECT_EQ(manager.highestSpeakerId(), 0);
    LogLines log;

    // Half a second is below the minimum, so the call returns nothing and uses up no identifier:
    // the speaker created next is still "1".
    EXPECT_FALSE(manager.assignSpeaker(axis(0), 0.5f));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"debug SpeakerManager: Audio segment too short (0.5s) to create new speaker"}));
    EXPECT_EQ(manager.speakerCount(), 0u);

    // An embedding of length 4 along axis 0. It must be stored as the unit vector axis(0), which
    // shows that assignSpeaker normalises its input.
    std::vector<float> loud(256, 0.0f);
    loud[0] = 4.0f;
    const auto created = manager.assignSpeaker(loud, 2.0f);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id(), "1");
    EXPECT_EQ(created->name, "Speaker 1");
    EXPECT_EQ(created->currentEmbedding, axis(0));
    EXPECT_EQ(created->duration, 2.0f);
    EXPECT_EQ(created->updateCount, 1);
    ASSERT_EQ(created->rawEmbeddings.size(), 1u);
    // assignSpeaker is given no segment name, so the manager makes up a UUID for the history
    // entry.
    EXPECT_TRUE(isUUIDText(created->rawEmbeddings[0].segmentId()));
    EXPECT_FALSE(created->isPermanent);
    // With an empty table there is no closest speaker, and the distance is logged as infinity.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"info SpeakerManager: Created new speaker 1 (distance to closest: inf)"}));
    EXPECT_EQ(manager.nextSpeakerId(), 2);
    EXPECT_EQ(manager.highestSpeakerId(), 1);

    // Exactly the minimum duration founds a speaker too; the line names the distance.
    const auto second = manager.assignSpeaker(axis(1), 1.0f);
    // Axis 1 is at distance 1.0 from speaker "1", beyond the 0.84 threshold, so this segment
    // cannot match and has to found its own speaker.
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id(), "2");
    EXPECT_EQ(log.take(), (std::vector<std::string>{"info SpeakerManager: Created new speaker 2 (distance to closest: 1.0)"}));
}

TEST(SpeakerManager, RefusesEmbeddingsOfAnySizeButTwoHundredFiftySix) {
    SpeakerManager manager = diarizerManager();
    manager.assignSpeaker(axis(0), 5.0f);
    const auto before = manager.getSpeaker("1")->toJSON();
    LogLines log;
    // The 5 second duration would be enough for founding, so size is the only reason for refusal.
    // The list has both neighbours of 256, another plausible size and the empty vector.
    for (size_t size : {255u, 257u, 192u, 0u}) {
        EXPECT_FALSE(manager.assignSpeaker(std::vector<float>(size, 1.0f), 5.0f));
        EXPECT_EQ(log.take(), (std::vector<std::string>{"error SpeakerManager: Invalid embedding size: " + std::to_string(size)}));
    }
    EXPECT_EQ(manager.speakerCount(), 1u);
    // A refused embedding neither alters the stored speaker nor uses up an identifier.
    EXPECT_EQ(manager.getSpeaker("1")->toJSON(), before);
    EXPECT_EQ(manager.nextSpeakerId(), 2);
}

TEST(SpeakerManager, DistanceDecidesBetweenRefiningCountingAndFounding) {
    // The three outcomes by distance to the closest speaker: below 0.56 the segment refines the
    // embedding, from there up to 0.84 it only adds its duration, and beyond that it founds a new
    // speaker.
    enum class Effect { refines, countsTime, founds };
    // The values next to the limits stay 0.01 away from them (0.55 and 0.57, 0.83 and 0.85), so
    // rounding in the distance cannot change the outcome.
    const std::vector<std::pair<double, Effect>> cases = {
        {0.0, Effect::refines},    {0.3, Effect::refines},     {0.55, Effect::refines}, {0.57, Effect::countsTime},
        {0.7, Effect::countsTime}, {0.83, Effect::countsTime}, {0.85, Effect::founds},  {1.5, Effect::founds},
    };
    for (const auto& [distance, effect] : cases) {
        // A new manager for each distance, because a refinement moves the stored embedding and
        // would shift the distances of the following cases.
        SpeakerManager manager = diarizerManager();
        manager.assignSpeaker(axis(0), 5.0f);
        const Speaker before = *manager.getSpeaker("1");
        const auto assigned = manager.assignSpeaker(atDistanceFromAxis0(distance), 2.0f);
        ASSERT_TRUE(assigned) << distance;
        const Speaker after = *manager.getSpeaker("1");
        switch (effect) {
        case Effect::refines:
            EXPECT_EQ(assigned->id(), "1") << distance;
            EXPECT_EQ(after.rawEmbeddings.size(), 2u) << distance;
            EXPECT_EQ(after.updateCount, 2) << distance;
            EXPECT_EQ(after.duration, 7.0f) << distance;
            // At distance 0 the new embedding equals the stored one, so blending the two need not
            // change any bits.
            if (distance > 0) {
                EXPECT_FALSE(sameBits(after.currentEmbedding, before.currentEmbedding)) << distance;
            }
            break;
        case Effect::countsTime:
            EXPECT_EQ(assigned->id(), "1") << distance;
            // A segment this far away is accepted as the same voice but kept out of the embedding
            // and the history, so that a doubtful match cannot pull the speaker off course. Only
            // the time grows: 5 + 2 = 7.
            EXPECT_TRUE(sameBits(after.currentEmbedding, before.currentEmbedding)) << distance;
            EXPECT_EQ(after.rawEmbeddings.size(), 1u) << distance;
            EXPECT_EQ(after.updateCount, 1) << distance;
            EXPECT_EQ(after.duration, 7.0f) << distance;
            // Greater or equal, because both calls may read the same clock value.
            EXPECT_GE(after.updatedAt, before.updatedAt) << distance;
            break;
        case Effect::founds:
            EXPECT_EQ(assigned->id(), "2") << distance;
            // The existing speaker must not be touched when the segment goes to a new one.
            EXPECT_EQ(after.toJSON(), before.toJSON()) << distance;
            break;
        }
        EXPECT_EQ(assigned->toJSON(), manager.getSpeaker(assigned->id())->toJSON()) << "the speaker as stored";
    }
}

// The same query at exactly the threshold is a match for findSpeaker and findMatchingSpeakers, but
// not for assignSpeaker, which needs a strictly smaller distance.
TEST(SpeakerManager, MatchingIsExclusiveInAssignAndInclusiveInFind) {
    SpeakerManager manager = diarizerManager();
    manager.assignSpeaker(axis(0), 5.0f);
    const std::vector<float> query = atDistanceFromAxis0(0.84);
    // The threshold set to exactly the distance the manager measures.
    const float distance = manager.findClosestSpeaker(VDSPOperations::l2Normalize(query)).second;
    ASSERT_NEAR(distance, 0.84f, 1e-6f);
    // Using the measured float makes the equality exact. The literal 0.84f might differ from it in
    // the last bit, and the test would then fall on one side of the limit by chance.
    manager.speakerThreshold = distance;

    const auto found = manager.findSpeaker(query);
    EXPECT_EQ(found.first, std::optional<std::string>("1"));
    EXPECT_EQ(found.second, distance);
    ASSERT_EQ(manager.findMatchingSpeakers(query).size(), 1u);

    // The table still holds only "1" here, so a returned "2" proves that the query was not
    // matched.
    const auto assigned = manager.assignSpeaker(query, 2.0f);
    ASSERT_TRUE(assigned);
    EXPECT_EQ(assigned->id(), "2") << "a segment at exactly the threshold founds a new speaker";
    EXPECT_FALSE(manager.assignSpeaker(axis(5), 0.5f)) << "a far segment founds nothing when it is too short";
    EXPECT_EQ(manager.speakerCount(), 2u);

    // The threshold passed in is 0.1, and nothing is that close to axis 5. The caller gets no
    // identifier and infinity, not the distance of the nearest speaker.
    const auto beyond = manager.findSpeaker(axis(5), 0.1f);
    EXPECT_FALSE(beyond.first);
    EXPECT_EQ(beyond.second, kInf);
}

TEST(SpeakerManager, PerCallThresholdOverridesTheStoredOneForThatCallOnly) {
    SpeakerManager manager = diarizerManager();
    manager.assignSpeaker(axis(0), 5.0f);
    // At distance 0.3 the stored threshold of 0.84 would match "1"; the 0.2 given for this call
    // makes the segment found "2" instead.
    EXPECT_EQ(manager.assignSpeaker(atDistanceFromAxis0(0.3), 2.0f, 1.0f, 0.2f)->id(), "2");
    EXPECT_EQ(manager.speakerThreshold, 0.84f);
    // Without an argument the stored threshold applies again, and 0.7 matches. The -1 matters
    // because the query must be nearer to "1" than to "2": on the same side of axis 0, "2" would
    // be only about 0.11 away and would win.
    EXPECT_EQ(manager.assignSpeaker(atDistanceFromAxis0(0.7, -1), 2.0f)->id(), "1");
}

TEST(SpeakerManager, TiesGoToTheSpeakerMetFirstInInsertionOrder) {
    SpeakerManager manager = diarizerManager();
    // "9" and "3" have identical embeddings and so tie for every query. "9" goes in first, which
    // neither numeric nor text order would produce.
    manager.upsertSpeaker(known("9", 0));
    manager.upsertSpeaker(known("3", 0));
    manager.upsertSpeaker(known("5", 1));
    EXPECT_EQ(idsOf(manager.getSpeakerList()), (std::vector<std::string>{"9", "3", "5"}));

    // Nearest first; equal distances in table order; nothing within the threshold gives nothing.
    const auto matches = manager.findMatchingSpeakers(atDistanceFromAxis0(0.2), 1.0f);
    std::vector<std::string> order;
    for (const auto& match : matches) order.push_back(match.id);
    EXPECT_EQ(order, (std::vector<std::string>{"9", "3", "5"}));
    ASSERT_EQ(matches.size(), 3u);
    // The equal distances confirm that the order of the first two comes from the table and not
    // from a small difference in rounding.
    EXPECT_EQ(matches[0].distance, matches[1].distance);
    EXPECT_LT(matches[1].distance, matches[2].distance);
    EXPECT_TRUE(manager.findMatchingSpeakers(axis(7), 0.5f).empty());

    // The closest-speaker search and assignment settle the tie in the same way, so a lookup and a
    // later assignment agree on the speaker.
    EXPECT_EQ(manager.findClosestSpeaker(axis(0)).first, std::optional<std::string>("9"));
    EXPECT_EQ(manager.assignSpeaker(axis(0), 2.0f)->id(), "9");
}

// The counter alone does not guarantee a free identifier: initialisation can set it below one
// already in the table, so creation has to step over those in use.
TEST(SpeakerManager, GeneratedIdentifiersSkipEveryIdentifierInUse) {
    SpeakerManager manager = diarizerManager();
    manager.upsertSpeaker(known("5", 5));
    const auto five = manager.getSpeaker("5")->toJSON();
    // "5" is taken and skipped, so only "1" and "2" count. The next identifier becomes 3 although
    // "5" is still in the table.
    manager.initializeKnownSpeakers({known("1", 1), known("2", 2), known("5", 9)}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(manager.nextSpeakerId(), 3);
    EXPECT_EQ(manager.highestSpeakerId(), 2);

    std::vector<std::string> created;
    // The three distant segments get 3, then 4, and then 6, because 5 is occupied. Without that
    // step the third would overwrite speaker "5".
    for (size_t direction : {20u, 21u, 22u}) created.push_back(manager.assignSpeaker(axis(direction), 2.0f)->id());
    EXPECT_EQ(created, (std::vector<std::string>{"3", "4", "6"}));
    EXPECT_EQ(manager.getSpeaker("5")->toJSON(), five);
    EXPECT_EQ(manager.nextSpeakerId(), 7);
    EXPECT_EQ(manager.highestSpeakerId(), 6);
}

TEST(SpeakerManager, TheLargestIdentifierNeitherWrapsNorOverwrites) {
    SpeakerManager manager = diarizerManager();
    // The identifier is the largest int64_t. Adding one would overflow, so the next identifier
    // stays at the maximum.
    manager.upsertSpeaker(known("9223372036854775807", 0));
    EXPECT_EQ(manager.nextSpeakerId(), std::numeric_limits<int64_t>::max());
    const auto before = manager.getSpeaker("9223372036854775807")->toJSON();
    LogLines log;
    // The only candidate identifier is in use and there is none above it. The manager returns
    // nothing and logs an error, and the existing speaker stays intact.
    EXPECT_FALSE(manager.assignSpeaker(axis(3), 2.0f));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"error SpeakerManager: No free speaker identifier left"}));
    EXPECT_EQ(manager.getSpeaker("9223372036854775807")->toJSON(), before);
}

// Updating goes by identifier and never creates a speaker.
TEST(SpeakerManager, UpdateOfAnUnknownSpeakerChangesNothing) {
    SpeakerManager manager = diarizerManager();
    manager.assignSpeaker(axis(0), 5.0f);
    LogLines log;
    manager.updateExistingSpeaker("42", axis(0), 1.0f, 0.1f);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"error SpeakerManager: Speaker 42 not found in database"}));
    EXPECT_EQ(manager.speakerCount(), 1u);

    // A refinement with too little energy changes nothing at all.
    const auto before = manager.getSpeaker("1")->toJSON();
    std::vector<float> faint(256, 0.0f);
    faint[0] = 0.05f;
    manager.updateExistingSpeaker("1", faint, 1.0f, 0.1f);
    // Equality of the whole JSON means that the duration is not counted either, unlike for a
    // segment that matches but is too far away to refine.
    EXPECT_EQ(manager.getSpeaker("1")->toJSON(), before);
}

TEST(SpeakerManager, InitialisesKnownSpeakersIntoAnEmptyTable) {
    SpeakerManager manager = diarizerManager();
    LogLines log;
    // The next identifier is one above the largest numeric identifier taken in: 7 gives 8, and the
    // gaps below are left alone.
    manager.initializeKnownSpeakers({known("3", 3, 2), known("7", 7)}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"info SpeakerManager: Initialized known speaker: 3 with 2 raw embeddings",
                                                    "info SpeakerManager: Initialized known speaker: 7 with 0 raw embeddings",
                                                    "info SpeakerManager: Initialized with 2 known speakers, next ID will be: 8"}));
    EXPECT_EQ(manager.highestSpeakerId(), 7);
    EXPECT_EQ(manager.nextSpeakerId(), 8);
    EXPECT_EQ(manager.assignSpeaker(axis(9), 2.0f)->id(), "8");

    // Stored as given, without normalising.
    Speaker raw("abc", "Raw", axis(0));
    // Set through the field after construction, so the vector handed over is certainly not of unit
    // length: 256 values of 2 have length 32.
    raw.currentEmbedding = std::vector<float>(256, 2.0f);
    manager.initializeKnownSpeakers({raw}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(manager.getSpeaker("abc")->currentEmbedding, std::vector<float>(256, 2.0f));
    EXPECT_EQ(manager.nextSpeakerId(), 1) << "a non-numeric identifier counts for nothing";

    // The counter is worked out again from the given list alone, not from the table. An empty list
    // therefore resets it to 1 although earlier speakers are still stored.
    manager.initializeKnownSpeakers({}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(manager.highestSpeakerId(), 0);
    EXPECT_EQ(manager.nextSpeakerId(), 1);

    log.take();
    manager.initializeKnownSpeakers({Speaker("9", "Short", std::vector<float>(192, 1.0f))}, SpeakerInitializationMode::skip, true);
    // Only the first line is compared, since initialisation also writes a summary afterwards.
    EXPECT_EQ(log.take().front(), "warning SpeakerManager: Skipping speaker 9 - invalid embedding size: 192");
    EXPECT_FALSE(manager.hasSpeaker("9"));
}

// Speaker "2" is already in the table when another "2" is given. The mode decides which one wins,
// and with preserve set a permanent speaker is neither merged into nor overwritten.
TEST(SpeakerManager, InitialisationModesForATakenIdentifier) {
    struct Case {
        const char* name;
        SpeakerInitializationMode mode;
        bool existingPermanent;
        bool preserve;
        std::string expectedName; // of speaker "2" afterwards
        size_t expectedHistory;   // of speaker "2" afterwards
        std::string line;         // the line about "2"
        int64_t nextId;
    };
    const std::string skipped = "warning SpeakerManager: Speaker 2 is already initialized. Skipping new speaker.";
    // The history size shows the outcome: 3 means the old speaker stayed, 2 that the given one
    // replaced it, and 5 = 3 + 2 that they were merged. After a merge the given name is used.
    // Reset keeps a permanent "2", which then meets the given one and is protected as in overwrite
    // mode.
    const std::vector<Case> cases = {
        {"skip", SpeakerInitializationMode::skip, false, true, "Known 2", 3, skipped, 5},
        {"skip permanent", SpeakerInitializationMode::skip, true, true, "Known 2", 3, skipped, 5},
        {"merge", SpeakerInitializationMode::merge, false, true, "Given 2", 5,
         "warning SpeakerManager: Speaker 2 is already initialized. Merging with old speaker.", 5},
        {"merge permanent", SpeakerInitializationMode::merge, true, true, "Known 2", 3,
         "warning SpeakerManager: Failed to merge Speaker 2 into Speaker 2 because the existing speaker is permanent. Skipping", 5},
        {"merge permanent unprotected", SpeakerInitializationMode::merge, true, false, "Given 2", 5,
         "warning SpeakerManager: Speaker 2 is already initialized. Merging with old speaker.", 5},
        {"overwrite", SpeakerInitializationMode::overwrite, false, true, "Given 2", 2,
         "warning SpeakerManager: Speaker 2 is already initialized. Overwriting old speaker.", 5},
        {"overwrite permanent", SpeakerInitializationMode::overwrite, true, true, "Known 2", 3,
         "warning SpeakerManager: Failed to overwrite Speaker 2 because it is permanent. Skipping", 5},
        {"overwrite permanent unprotected", SpeakerInitializationMode::overwrite, true, false, "Given 2", 2,
         "warning SpeakerManager: Speaker 2 is already initialized. Overwriting old speaker.", 5},
        {"reset keeps the permanent speaker", SpeakerInitializationMode::reset, true, true, "Known 2", 3,
         "warning SpeakerManager: Failed to overwrite Speaker 2 because it is permanent. Skipping", 5},
        {"reset empties the table first", SpeakerInitializationMode::reset, false, true, "Given 2", 2,
         "info SpeakerManager: Initialized known speaker: 2 with 2 raw embeddings", 5},
    };
    for (const Case& c : cases) {
        SpeakerManager manager = diarizerManager();
        manager.upsertSpeaker(known("2", 2, 3, c.existingPermanent));
        manager.upsertSpeaker(known("8", 8)); // a bystander, removed by the reset mode
        Speaker given("2", "Given 2", axis(2), 4.0f);
        // Segment numbers start at 40, so they do not coincide with the existing history's 0 to 2.
        given.rawEmbeddings = history({10.0, 11.0}, 40, 256);
        given.updateCount = 6;
        LogLines log;
        // The added "4" is taken in by every mode, so the next identifier is 5 throughout. The
        // bystander "8" does not raise it, even where it stays in the table.
        manager.initializeKnownSpeakers({given, known("4", 4)}, c.mode, c.preserve);
        const auto lines = log.take();
        // Searched for among the lines, because "4" and the summary are logged too.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
        const Speaker two = *manager.getSpeaker("2");
        EXPECT_EQ(two.name, c.expectedName) << c.name;
        EXPECT_EQ(two.rawEmbeddings.size(), c.expectedHistory) << c.name;
        EXPECT_EQ(manager.nextSpeakerId(), c.nextId) << c.name;
        EXPECT_EQ(manager.hasSpeaker("8"), c.mode != SpeakerInitializationMode::reset) << c.name;
        // The sums are checked for the plain merge: duration 3 + 4 = 7 and update count 1 + 6 = 7.
        if (std::string(c.name) == "merge") {
            EXPECT_EQ(two.duration, 7.0f);
            EXPECT_EQ(two.updateCount, 7);
        }
    }
}

TEST(SpeakerManager, SkippedSpeakersDoNotCountAndRepeatedIdentifiersMeetEachOther) {
    SpeakerManager manager = diarizerManager();
    manager.upsertSpeaker(known("9", 9));
    manager.initializeKnownSpeakers({known("9", 1), known("3", 3)}, SpeakerInitializationMode::skip, true);
    // The upsert of "9" had moved the counter further on; initialisation lowers it to one above
    // "3", the only speaker it took in.
    EXPECT_EQ(manager.nextSpeakerId(), 4) << "the skipped 9 does not count";
    EXPECT_EQ(manager.getSpeaker("9")->currentEmbedding, axis(9));

    SpeakerManager merged = diarizerManager();
    // Two speakers with the same identifier in a single list. The first is stored before the
    // second is looked at, so the mode applies between them just as it does against older entries.
    Speaker first("6", "First", axis(6), 1.0f);
    first.rawEmbeddings = history({1.0}, 0, 256);
    Speaker second("6", "Second", axis(6), 2.0f);
    second.rawEmbeddings = history({2.0}, 10, 256);
    merged.initializeKnownSpeakers({first, second}, SpeakerInitializationMode::merge, true);
    EXPECT_EQ(merged.getSpeaker("6")->name, "Second");
    EXPECT_EQ(merged.getSpeaker("6")->rawEmbeddings.size(), 2u);
    // 1.0 + 2.0, so both parts were counted once.
    EXPECT_EQ(merged.getSpeaker("6")->duration, 3.0f);

    SpeakerManager skipped = diarizerManager();
    skipped.initializeKnownSpeakers({first, second}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(skipped.getSpeaker("6")->name, "First");
    SpeakerManager overwritten = diarizerManager();
    overwritten.initializeKnownSpeakers({first, second}, SpeakerInitializationMode::overwrite, true);
    EXPECT_EQ(overwritten.getSpeaker("6")->name, "Second");
    EXPECT_EQ(overwritten.getSpeaker("6")->rawEmbeddings.size(), 1u);
}

TEST(SpeakerManager, ResetKeepsPermanentSpeakersOrNothing) {
    SpeakerManager manager = diarizerManager();
    manager.upsertSpeaker(known("2", 2, 0, true));
    manager.upsertSpeaker(known("4", 4));
    manager.upsertSpeaker(known("9", 9, 0, true));
    manager.upsertSpeaker(known("12", 12));
    LogLines log;
    // After the reset the counter follows the survivors: with "12" gone the highest is 9 and the
    // next 10. A reset that keeps nobody starts again at 1.
    manager.reset(true);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"2", "9"}));
    EXPECT_EQ(manager.highestSpeakerId(), 9);
    EXPECT_EQ(manager.nextSpeakerId(), 10);
    manager.reset(false);
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_EQ(manager.highestSpeakerId(), 0);
    EXPECT_EQ(manager.nextSpeakerId(), 1);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"info SpeakerManager: Speaker database reset",
                                                    "info SpeakerManager: Speaker database reset"}));

    // A surviving identifier that is not a number cannot set the counter, so it starts again at 1
    // although the table is not empty.
    manager.upsertSpeaker(known("x", 1, 0, true));
    manager.reset(true);
    EXPECT_EQ(manager.highestSpeakerId(), 0);
    EXPECT_EQ(manager.nextSpeakerId(), 1);
}

TEST(SpeakerManager, UpsertInsertsOrUpdatesInPlace) {
    SpeakerManager manager = diarizerManager();
    LogLines log;
    // Inserting without a name uses the identifier as the name. The embedding is normalised: {0,
    // 3, 4} has length 5, so the last value becomes 0.8. Three values are enough, since upsert
    // does not insist on 256.
    manager.upsertSpeaker("15", std::nullopt, {0, 3, 4}, 2.0f, history({1.0, 2.0}), 9, std::nullopt, 50.0, true);
    const Speaker inserted = *manager.getSpeaker("15");
    EXPECT_EQ(inserted.name, "15");
    EXPECT_FLOAT_EQ(inserted.currentEmbedding[2], 0.8f);
    EXPECT_EQ(inserted.rawEmbeddings.size(), 2u);
    EXPECT_EQ(inserted.updateCount, 9);
    EXPECT_EQ(inserted.updatedAt, 50.0);
    EXPECT_TRUE(inserted.isPermanent);
    EXPECT_EQ(manager.highestSpeakerId(), 15);
    EXPECT_EQ(manager.nextSpeakerId(), 16);

    // The same identifier again, now as an update. Unlike an insertion it stores the embedding
    // without normalising it, and the empty history replaces the old one.
    manager.upsertSpeaker("15", std::nullopt, {0, 3, 4}, 6.0f, {}, 2, 1.0, std::nullopt, false);
    const Speaker updated = *manager.getSpeaker("15");
    EXPECT_EQ(updated.currentEmbedding, (std::vector<float>{0, 3, 4})) << "taken as given";
    EXPECT_EQ(updated.name, "15");
    EXPECT_EQ(updated.duration, 6.0f);
    EXPECT_TRUE(updated.rawEmbeddings.empty());
    EXPECT_EQ(updated.updateCount, 2);
    // The creation time of 1.0 passed above is ignored, because an update keeps the original one.
    EXPECT_EQ(updated.createdAt, inserted.createdAt);
    // No update time was given, so the current time is used, which is far beyond 50.
    EXPECT_GT(updated.updatedAt, 50.0);
    EXPECT_TRUE(updated.isPermanent) << "false never clears permanence";

    manager.upsertSpeaker(Speaker("15", "Renamed", {1, 0}));
    EXPECT_EQ(manager.getSpeaker("15")->name, "Renamed");
    // None of these three moves the counter: "3" is below the highest identifier, "-4" is negative
    // and "abc" is not a number.
    manager.upsertSpeaker(known("3", 3));
    manager.upsertSpeaker(known("-4", 4));
    manager.upsertSpeaker(known("abc", 5));
    EXPECT_EQ(manager.highestSpeakerId(), 15);
    EXPECT_EQ(manager.nextSpeakerId(), 16);
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "info SpeakerManager: Inserted new speaker: 15", "info SpeakerManager: Updated existing speaker: 15",
                              "info SpeakerManager: Updated existing speaker: 15", "info SpeakerManager: Inserted new speaker: 3",
                              "info SpeakerManager: Inserted new speaker: -4", "info SpeakerManager: Inserted new speaker: abc"}));
}

TEST(SpeakerManager, QueriesAndCopies) {
    SpeakerManager manager = diarizerManager();
    // This insertion order differs from both text and numeric order, so the checks below can tell
    // which one a query uses.
    for (const char* id : {"2", "10", "1"}) manager.upsertSpeaker(known(id, 1));
    // Identifiers are sorted as text, which puts "10" before "2", whereas getSpeakerList keeps the
    // insertion order.
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(manager.getCurrentSpeakerNames(), manager.speakerIds());
    EXPECT_EQ(idsOf(manager.getSpeakerList()), (std::vector<std::string>{"2", "10", "1"}));
    EXPECT_TRUE(manager.hasSpeaker("10"));
    EXPECT_FALSE(manager.getSpeaker("3"));
    auto found = manager.findSpeakers([](const Speaker& speaker) { return speaker.id().size() == 1; });
    // Sorted first, so the check does not depend on the order in which findSpeakers returns its
    // matches.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"1", "2"}));

    // A copy is a snapshot.
    SpeakerManager copy = manager;
    const SpeakerTable table = manager.getAllSpeakers();
    // Emptying the original must affect neither the copied manager nor the table taken from it;
    // shared storage would show up here as zero speakers.
    manager.reset(false);
    EXPECT_EQ(copy.speakerCount(), 3u);
    EXPECT_EQ(table.size(), 3u);
    // Stops the test if the speaker is missing, because the next line dereferences the result.
    ASSERT_TRUE(table.find("10"));
    EXPECT_EQ(table.find("10")->id(), "10");
}
