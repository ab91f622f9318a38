/*
 * Exercises the speaker clustering helpers on small hand-computed vectors: distance, embedding
 * checks, the assignment decision, speaker creation, and the blending, history and merge steps
 * built on them. Most expectations are exact, down to the float and the wording of the log line.
 * Where logging matters, a LogLines capture has to exist before the calls under test, and each
 * take() empties it, so a later comparison sees just the lines logged since the previous one.
 * Vectors are mostly two to four numbers long because the helpers work with any length, as long as
 * both sides agree.
 */
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "tests/speech/Diarizer/Clustering/SpeakerTestSupport.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using namespace kelvane;
using namespace kelvane::speakertest;

namespace {

// The distance reported when two embeddings cannot be compared, and also when a search finds
// nobody. It is larger than every finite distance, so such a candidate cannot win a search for the
// smallest one.
constexpr float kInfiniteDistance = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Config = SpeakerUtilities::AssignmentConfig;

} // namespace

// Distance is 1 minus the cosine similarity, so it runs from 0 for the same direction to 2 for the
// opposite one. Unusable input gives infinity and a log line instead of an exception.
TEST(SpeakerUtilities, CosineDistance) {
    struct Case {
        const char* name;
        std::vector<float> a, b;
        float expected;
        std::vector<std::string> lines;
    };
    // Expected values are the exact float results, not the rounded decimals: 24 / 25 is stored
    // just under 0.96, which leaves 0.0400000215 after the subtraction. The clamp case has a dot
    // product of 1.0004 within the unit-length tolerance, so without the clamp the distance would
    // be about −0.0004.
    const std::vector<Case> cases = {
        {"itself", {0.6f, 0.8f}, {0.6f, 0.8f}, 0.0f, {}},
        {"negation", {0.6f, 0.8f}, {-0.6f, -0.8f}, 2.0f, {}},
        {"orthogonal", {1, 0}, {0, 1}, 1.0f, {}},
        {"not unit length", {3, 4}, {4, 3}, 0.0400000215f, {}}, // 1 − 24 / (5 × 5)
        {"scale does not matter", {3, 4}, {6, 8}, 0.0f, {}},
        // Energy 0.99900025 lies within 0.001 of 1: the dot product 0.5997 is the similarity.
        {"unit-length shortcut", {0.9995f, 0}, {0.6f, 0.8f}, 0.400299966f, {}},
        // Energy 0.998001 does not: the similarity is divided by the norms and comes out 0.6.
        {"just outside the shortcut", {0.999f, 0}, {0.6f, 0.8f}, 0.399999976f, {}},
        {"similarity above 1 clamps to 0", {1.0004f, 0}, {1, 0}, 0.0f, {}},
        {"zero magnitude", {1, 0}, {0, 0}, kInfiniteDistance, {"warning SpeakerUtilities: Zero magnitude embedding detected"}},
        {"different lengths",
         axis(0, 256),
         axis(0, 192),
         kInfiniteDistance,
         {"error SpeakerUtilities: Invalid embeddings: a.count=256, b.count=192"}},
        {"empty", {}, {}, kInfiniteDistance, {"error SpeakerUtilities: Invalid embeddings: a.count=0, b.count=0"}},
    };
    LogLines log;
    for (const Case& c : cases) {
        EXPECT_EQ(SpeakerUtilities::cosineDistance(c.a, c.b), c.expected) << c.name;
        // Comparing the whole list also fails a case that expects no lines but logs one.
        EXPECT_EQ(log.take(), c.lines) << c.name;
    }
}

TEST(SpeakerUtilities, ValidateEmbedding) {
    struct Case {
        const char* name;
        std::vector<float> embedding;
        float minMagnitude;
        bool valid;
        std::vector<std::string> lines;
    };
    // The magnitude has to exceed the minimum, so 0.1 against 0.1 is refused. For {0.05, 0.05} it
    // is √0.005 ≈ 0.0707, which fails a minimum of 0.1 but passes 0.05. NaN is reported as a low
    // magnitude and infinity as a non-finite value, so the two bad inputs give different messages
    // at different levels.
    const std::vector<Case> cases = {
        {"unit", {0.6f, 0.8f}, 0.1f, true, {}},
        {"low magnitude", {0.05f, 0.05f}, 0.1f, false, {"warning SpeakerUtilities: Low magnitude embedding: 0.07071068"}},
        {"magnitude equal to the minimum", {0.1f}, 0.1f, false, {"warning SpeakerUtilities: Low magnitude embedding: 0.1"}},
        {"zero energy", {0, 0}, 0.1f, false, {"warning SpeakerUtilities: Low magnitude embedding: 0.0"}},
        {"infinity", {1, kInfiniteDistance}, 0.1f, false, {"error SpeakerUtilities: Embedding contains NaN or Inf"}},
        {"NaN", {1, kNaN}, 0.1f, false, {"warning SpeakerUtilities: Low magnitude embedding: nan"}},
        {"empty", {}, 0.1f, false, {"error SpeakerUtilities: Empty embedding"}},
        {"own minimum", {0.05f, 0.05f}, 0.05f, true, {}},
    };
    LogLines log;
    for (const Case& c : cases) {
        EXPECT_EQ(SpeakerUtilities::validateEmbedding(c.embedding, c.minMagnitude), c.valid) << c.name;
        EXPECT_EQ(log.take(), c.lines) << c.name;
    }
}

// Each rule starts from the default configuration and spoils one field with NaN. A NaN threshold
// would make every ordered comparison against it false, so it has to be refused up front rather
// than discovered in a decision.
TEST(SpeakerUtilities, AssignmentConfigRefusesNaNAndDescribesEveryField) {
    tolvek::testing::expectRules<std::invalid_argument>(
        Config{}, std::vector<tolvek::testing::ConfigRule<Config>>{
                      {"AssignmentConfig.maxDistanceForAssignment", [](auto& c) { c.maxDistanceForAssignment = kNaN; }},
                      {"AssignmentConfig.maxDistanceForUpdate", [](auto& c) { c.maxDistanceForUpdate = kNaN; }},
                      {"AssignmentConfig.minSpeakerDuration", [](auto& c) { c.minSpeakerDuration = kNaN; }},
                      {"AssignmentConfig.minSegmentDuration", [](auto& c) { c.minSegmentDuration = kNaN; }},
                  });
    EXPECT_NO_THROW(Config::iOS.validate());
    // Whole numbers keep their \".0\" in the text, and the fields appear in a fixed order, so a
    // new field or a changed default has to be reflected here.
    EXPECT_EQ(Config{}.description(),
              "AssignmentConfig(maxDistanceForAssignment=0.65, maxDistanceForUpdate=0.45, minSpeakerDuration=4.0, "
              "minSegmentDuration=1.0)");
}

TEST(SpeakerUtilities, AssignmentPresetsAndDecisions) {
    EXPECT_EQ(Config::macOS.maxDistanceForAssignment, 0.65f);
    EXPECT_EQ(Config::iOS.maxDistanceForAssignment, 0.55f);
    // The presets differ in the assignment distance alone; the other three limits are shared.
    for (const Config* config : {&Config::macOS, &Config::iOS, &Config::current}) {
        EXPECT_EQ(config->maxDistanceForUpdate, 0.45f);
        EXPECT_EQ(config->minSpeakerDuration, 4.0f);
        EXPECT_EQ(config->minSegmentDuration, 1.0f);
    }
    // The decision table below relies on this: its rows for the current preset count on an
    // assignment limit of 0.65.
    EXPECT_EQ(Config::current.maxDistanceForAssignment, Config::macOS.maxDistanceForAssignment);

    const std::string veryHigh = "Very high confidence match", sufficient = "Sufficient confidence and duration",
                      tooShort = "Duration too short", tooFar = "Distance too far";
    // These step to the neighbouring float, which puts a case directly beside a limit. The second
    // one steps towards 1, so it goes upwards just for values under 1.
    const auto below = [](float value) { return std::nextafter(value, 0.0f); };
    const auto above = [](float value) { return std::nextafter(value, 1.0f); };
    struct Case {
        float distance, duration;
        const Config* config;
        bool assign, update;
        std::string reason;
    };
    // A distance under 0.2 assigns whatever the duration. From 0.2 up to, but not including, the
    // assignment limit, the segment must also last at least 1 s. Updating is stricter but includes
    // its limits: distance at most 0.45 and duration at least 4 s. So 0.45 with 4 s updates, while
    // the next float above 0.45, or the next below 4 s, still assigns but leaves the embedding
    // alone. A NaN distance counts as too far.
    const std::vector<Case> cases = {
        {0.1f, 0.5f, &Config::current, true, false, veryHigh},
        {0.1f, 5.0f, &Config::current, true, true, veryHigh},
        {0.5f, 5.0f, &Config::current, true, false, sufficient},
        {0.4f, 5.0f, &Config::current, true, true, sufficient},
        {0.4f, 0.5f, &Config::current, false, false, tooShort},
        {0.7f, 10.0f, &Config::current, false, false, tooFar},
        {0.65f, 10.0f, &Config::current, false, false, tooFar},
        {below(0.65f), 1.0f, &Config::current, true, false, sufficient},
        {below(0.2f), 0.0f, &Config::current, true, false, veryHigh},
        {0.2f, 0.5f, &Config::current, false, false, tooShort},
        {0.2f, 4.0f, &Config::current, true, true, sufficient},
        {0.45f, 4.0f, &Config::current, true, true, sufficient},
        {above(0.45f), 4.0f, &Config::current, true, false, sufficient},
        {0.45f, below(4.0f), &Config::current, true, false, sufficient},
        {0.4f, below(1.0f), &Config::current, false, false, tooShort},
        {0.6f, 5.0f, &Config::macOS, true, false, sufficient},
        {0.6f, 5.0f, &Config::iOS, false, false, tooFar},
        {0.55f, 5.0f, &Config::iOS, false, false, tooFar},
        {below(0.55f), 0.5f, &Config::iOS, false, false, tooShort},
        {kNaN, 10.0f, &Config::current, false, false, tooFar},
    };
    for (const Case& c : cases) {
        const auto decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, *c.config);
        // std::to_string prints six decimals, so a limit and its neighbouring float look alike in
        // a failure message; the expected reason helps tell the rows apart.
        const std::string label = "distance " + std::to_string(c.distance) + ", duration " + std::to_string(c.duration);
        EXPECT_EQ(decision.shouldAssign, c.assign) << label;
        EXPECT_EQ(decision.shouldUpdate, c.update) << label;
        EXPECT_EQ(decision.reason, c.reason) << label;
        // NaN is unequal even to itself, so comparing the confidence would fail for that row
        // whatever the code returned.
        if (!std::isnan(c.distance)) {
            EXPECT_EQ(decision.confidence, 1.0f - c.distance) << label;
        }
    }
}

TEST(SpeakerUtilities, FindClosestSpeaker) {
    // b and c point the same way and tie at a distance of about 0.001 from {1, 0.9}, while a is
    // about 0.33 away. d has three numbers instead of two and cannot be compared, yet it does not
    // stop the search.
    const std::vector<Speaker> candidates = {Speaker("a", "A", {0, 1}), Speaker("b", "B", {1, 1}), Speaker("c", "C", {1, 1}),
                                             Speaker("d", "D", {1, 0, 0})};
    const auto closest = SpeakerUtilities::findClosestSpeaker({1, 0.9f}, candidates);
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id(), "b") << "ties go to the earlier candidate";

    // The capture begins after the first search, whose length mismatch with d is not part of the
    // count below.
    LogLines log;
    const auto none = SpeakerUtilities::findClosestSpeaker({1, 0}, {});
    EXPECT_FALSE(none.speaker);
    EXPECT_EQ(none.distance, kInfiniteDistance);
    const auto unusable = SpeakerUtilities::findClosestSpeaker({1, 0, 0, 0}, candidates);
    EXPECT_FALSE(unusable.speaker);
    EXPECT_EQ(unusable.distance, kInfiniteDistance);
    // Four numbers match no candidate's length, so each candidate logs one error. The search over
    // an empty list adds none.
    EXPECT_EQ(log.take().size(), candidates.size());
}

// validateSpeakerCreation returns either a reason or finished parameters, and createSpeaker turns
// the same reasons into an error line and an empty result.
TEST(SpeakerUtilities, SpeakerCreation) {
    LogLines log;
    const auto tooShort = SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, 2.5f, {1, 0}, Config::current);
    ASSERT_FALSE(tooShort.isSuccess());
    EXPECT_EQ(*tooShort.reason(), "Duration 2.5 < minimum 4.0");
    EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, 2.5f, {1, 0}, Config::current));
    // A single line after both calls shows that validation itself does not log a short duration;
    // createSpeaker does.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"error SpeakerUtilities: Failed to create speaker: Duration 2.5 < minimum 4.0"}));

    // A duration of exactly 4.0 meets the minimum, so the refusal comes from the embedding, whose
    // magnitude is 0.01.
    const auto weak = SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, 4.0f, {0.01f, 0}, Config::current);
    EXPECT_EQ(*weak.reason(), "Invalid embedding: failed quality checks");
    EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, 4.0f, {0.01f, 0}, Config::current));
    // Just the last line is compared, because the embedding check can log its own low-magnitude
    // warnings before it.
    EXPECT_EQ(log.take().back(), "error SpeakerUtilities: Failed to create speaker: Invalid embedding: failed quality checks");

    // Read before the call so that it is a lower bound for the creation time, whose exact value
    // the test cannot know.
    const double before = speakerTimestampNow();
    const auto params = SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, 4.0f, {3, 4}, Config::current);
    ASSERT_TRUE(params.isSuccess());
    // Without a name the speaker is called after its id. The embedding is scaled to unit length on
    // the way in: {3, 4} has length 5 and becomes {0.6, 0.8}.
    EXPECT_EQ(params.params()->name, "Speaker 7");
    EXPECT_FLOAT_EQ(params.params()->embedding[1], 0.8f);
    EXPECT_GE(params.params()->createdAt, before);
    EXPECT_EQ(params.params()->createdAt, params.params()->updatedAt);

    const auto speaker = SpeakerUtilities::createSpeaker("7", "Ann", 6.0f, {3, 4}, Config::current);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->id(), "7");
    EXPECT_EQ(speaker->name, "Ann");
    EXPECT_FLOAT_EQ(speaker->currentEmbedding[0], 0.6f);
    EXPECT_EQ(speaker->duration, 6.0f);
    // A new speaker counts its first embedding as one update, although the raw history starts
    // empty.
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
    EXPECT_FALSE(speaker->isPermanent);
    EXPECT_TRUE(log.take().empty());
}

TEST(SpeakerUtilities, UpdateEmbedding) {
    LogLines log;
    // Both inputs are normalized before they are mixed: {1, 0} and {0, 1} give {0.5, 0.5}, which
    // is normalized again to √0.5 each. Mixing the raw vectors would let the longer one dominate
    // and give about {0.55, 0.83}.
    const auto blended = SpeakerUtilities::updateEmbedding({2, 0}, {0, 3}, 0.5f);
    ASSERT_TRUE(blended);
    EXPECT_FLOAT_EQ((*blended)[0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ((*blended)[1], std::sqrt(0.5f));

    EXPECT_FALSE(SpeakerUtilities::updateEmbedding({}, {}, 0.5f));
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding({1, 0}, {1, 0, 0}, 0.5f));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"error SpeakerUtilities: Invalid embeddings for update",
                                                    "error SpeakerUtilities: Invalid embeddings for update"}));
    // A non-finite value logs twice, first for the embedding itself and then for the refused
    // update.
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding({1, 0}, {0, kInfiniteDistance}, 0.5f));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"error SpeakerUtilities: Embedding contains NaN or Inf",
                                                    "error SpeakerUtilities: Invalid embeddings for update"}));
}

TEST(SpeakerUtilities, HistoryAdditionAndRemoval) {
    const auto three = history({1, 2, 3});
    // The history is full at three entries, so adding a fourth drops segment 0 from the front and
    // appends the new one at the back, scaled from {0, 0, 2, 0} to unit length.
    const auto capped = SpeakerUtilities::addRawEmbedding(three, segment(9), {0, 0, 2, 0}, 4.0, 3);
    ASSERT_TRUE(capped);
    EXPECT_EQ(segmentIds(capped->updated), (std::vector<std::string>{segment(1), segment(2), segment(9)}));
    EXPECT_EQ(capped->updated.back().embedding(), (std::vector<float>{0, 0, 1, 0}));
    EXPECT_EQ(capped->updated.back().timestamp(), 4.0);
    EXPECT_TRUE(capped->shouldRecalculate);
    EXPECT_EQ(three.size(), 3u) << "the input stays as it was";

    const auto first = SpeakerUtilities::addRawEmbedding({}, segment(1), {1, 0}, 1.0, 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->updated.size(), 1u);
    // The first entry of an empty history asks for no recalculation.
    EXPECT_FALSE(first->shouldRecalculate);
    // One entry goes per call, even from a history over the capacity.
    EXPECT_EQ(SpeakerUtilities::addRawEmbedding(history({1, 2, 3, 4, 5}), segment(9), {1, 0, 0, 0}, 6.0, 3)->updated.size(), 5u);

    LogLines log;
    // The identifier goes in with lower-case letters and is logged in upper case, so identifiers
    // should not be matched against the log by their original spelling.
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding(three, "abcdef00-0000-4000-8000-00000000000a", {0.01f, 0}, 1.0, 3));
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "warning SpeakerUtilities: Low magnitude embedding: 0.01",
                              "warning SpeakerUtilities: Invalid embedding for segment ABCDEF00-0000-4000-8000-00000000000A"}));

    const auto removal = SpeakerUtilities::removeRawEmbedding(three, segment(1));
    EXPECT_EQ(segmentIds(removal.updated), (std::vector<std::string>{segment(0), segment(2)}));
    ASSERT_TRUE(removal.removed);
    EXPECT_EQ(removal.removed->segmentId(), segment(1));
    EXPECT_TRUE(removal.shouldRecalculate);
    // Removing the last entry reports it as removed but asks for no recalculation, since no
    // entries remain to average.
    const auto last = SpeakerUtilities::removeRawEmbedding(history({1}), segment(0));
    EXPECT_TRUE(last.updated.empty());
    EXPECT_TRUE(last.removed);
    EXPECT_FALSE(last.shouldRecalculate);
    // An unknown identifier is not an error: the history comes back unchanged with nothing
    // removed.
    const auto missing = SpeakerUtilities::removeRawEmbedding(three, segment(7));
    EXPECT_EQ(segmentIds(missing.updated), segmentIds(three));
    EXPECT_FALSE(missing.removed);
    EXPECT_FALSE(missing.shouldRecalculate);
}

TEST(SpeakerUtilities, UpdateSpeakerWithSegment) {
    LogLines log;
    // The segment lasts 0.5 s against a minimum of 1.0 s. That refusal leaves no line, whereas the
    // weak embedding below, on a long enough segment, logs one warning.
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment({1, 0}, {}, 3.0f, {0, 1}, 0.5f, segment(1), 0.9f, 1.0f));
    EXPECT_TRUE(log.take().empty()) << "a short segment is refused silently";
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment({1, 0}, {}, 3.0f, {0, 0.01f}, 2.0f, segment(1), 0.9f, 1.0f));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"warning SpeakerUtilities: Low magnitude embedding: 0.01"}));

    // One call does three things: it appends the normalized segment to the history, blends it into
    // the main embedding at 0.5, and adds its length to the total, 3 + 2 = 5 s.
    const auto update =
        SpeakerUtilities::updateSpeakerWithSegment({1, 0}, history({1, 2}, 0, 2), 3.0f, {0, 2}, 2.0f, segment(9), 0.5f, 1.0f);
    ASSERT_TRUE(update);
    EXPECT_EQ(segmentIds(update->updatedRawEmbeddings), (std::vector<std::string>{segment(0), segment(1), segment(9)}));
    EXPECT_EQ(update->updatedRawEmbeddings.back().embedding(), (std::vector<float>{0, 1}));
    ASSERT_TRUE(update->updatedMainEmbedding);
    EXPECT_FLOAT_EQ((*update->updatedMainEmbedding)[0], std::sqrt(0.5f));
    EXPECT_EQ(update->updatedDuration, 5.0f);
    EXPECT_TRUE(update->shouldRecalculate);

    // The history limit is 50; a main embedding of another length gives no blend.
    const auto full = SpeakerUtilities::updateSpeakerWithSegment({1, 0, 0}, history(std::vector<double>(50, 1.0), 0, 2), 0.0f, {0, 2},
                                                                 2.0f, segment(99), 0.9f, 1.0f);
    // A failed blend does not fail the update. The history still takes the segment and drops
    // segment 0 to stay at 50, so callers must check the main embedding separately from the
    // result.
    ASSERT_TRUE(full);
    EXPECT_EQ(full->updatedRawEmbeddings.size(), 50u);
    EXPECT_EQ(full->updatedRawEmbeddings.front().segmentId(), segment(1));
    EXPECT_FALSE(full->updatedMainEmbedding);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"error SpeakerUtilities: Invalid embeddings for update"}));
}

TEST(SpeakerUtilities, MergeSpeakersAndAverage) {
    std::vector<double> even, odd;
    for (int i = 0; i < 30; ++i) {
        even.push_back(2.0 * i);
        odd.push_back(2.0 * i + 1);
    }
    // The timestamps interleave: even ones from 0 to 58 on segments 0 to 29, odd ones from 1 to 59
    // on segments 100 to 129. Of these 60 entries the 50 newest stay, newest first: 59 is segment
    // 129, 58 is segment 29, and the last one kept, 10, is segment 5.
    const auto cut = SpeakerUtilities::mergeSpeakers(history(even, 0, 2), 1.5f, history(odd, 100, 2), 2.0f, 50);
    ASSERT_EQ(cut.mergedRaw.size(), 50u);
    EXPECT_EQ(cut.mergedRaw.front().segmentId(), segment(129));
    EXPECT_EQ(cut.mergedRaw[1].segmentId(), segment(29));
    EXPECT_EQ(cut.mergedRaw.back().segmentId(), segment(5));
    EXPECT_EQ(cut.mergedDuration, 3.5f);
    ASSERT_TRUE(cut.newMainEmbedding);

    std::vector<double> twenty(20, 5.0), ten(10, 9.0);
    // With 30 entries under the limit of 50 nothing is sorted or cut. The second speaker's entries
    // follow the first's even though their timestamps are newer.
    const auto whole = SpeakerUtilities::mergeSpeakers(history(twenty, 0, 2), 1.0f, history(ten, 100, 2), 1.0f, 50);
    std::vector<std::string> joined;
    for (int i = 0; i < 20; ++i) joined.push_back(segment(i));
    for (int i = 0; i < 10; ++i) joined.push_back(segment(100 + i));
    EXPECT_EQ(segmentIds(whole.mergedRaw), joined);
    // 15 entries along each axis of two.
    ASSERT_TRUE(whole.newMainEmbedding);
    EXPECT_FLOAT_EQ((*whole.newMainEmbedding)[0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ((*whole.newMainEmbedding)[1], std::sqrt(0.5f));

    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}));
    // An empty first embedding gives no average, even though a usable one follows it.
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1, 0}}));
    // An embedding whose length differs from the first one's is left out: {0, 2} and {0, 4}
    // average to {0, 3}, which is normalized to {0, 1}.
    EXPECT_EQ(*SpeakerUtilities::averageEmbeddings({{0, 2}, {1, 0, 0}, {0, 4}}), (std::vector<float>{0, 1}));
    // A zero average has no direction to normalize, so it comes back as zeros rather than as NaN
    // or no result.
    EXPECT_EQ(*SpeakerUtilities::averageEmbeddings({{0, 0}}), (std::vector<float>{0, 0}));
}
