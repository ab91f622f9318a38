/*
 * Pins down how a speaker's voiceprint, its bounded history of raw embeddings and its stored JSON
 * form change together. The cases build a speaker, often place history or times straight into its
 * public fields, make one call, then compare fields or the complete JSON record with known
 * results. Updates and additions go through the history, and the voiceprint is recalculated from
 * it, so the order of the entries decides both which ones are dropped and which length counts.
 * Later cases cover the compact copy with an integer identifier, and the strict reading and
 * writing of records.
 */
#include "speech/Diarizer/Clustering/SendableSpeaker.h"
#include "speech/Diarizer/Clustering/Speaker.h"
#include "tests/speech/Diarizer/Clustering/SpeakerTestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

using namespace kelvane;
using namespace kelvane::speakertest;

namespace {

// A vector whose energy (Σ v², in float) is exactly 0.01f, the largest energy that still
// counts as too little. No float squares to it, so a second small element makes up the rest.
std::vector<float> vectorWithEnergyOfExactlyOneHundredth() {
    // Starting one float below the root leaves x² short of 0.01f by something of the order of
    // 1e-9. The search then raises y² from 1e-12 to about 1e-6 in steps fine enough to hit the
    // exact sum.
    const float x = std::nextafter(std::sqrt(0.01f), 0.0f);
    for (int i = 1; i < 1000; ++i) {
        const float y = static_cast<float>(i) * 1e-6f;
        if (x * x + y * y == 0.01f) return {x, y};
    }
    // A non-fatal failure, because gtest's fatal ones cannot be used in a function that returns a
    // value. The caller goes on with an empty vector, which still counts as too weak.
    ADD_FAILURE() << "no vector of energy 0.01f found";
    return {};
}

} // namespace

// With no identifier and no name given, a UUID is generated and the name falls back to it. The
// embedding {3, 4} has norm 5, so it is stored as {0.6, 0.8}.
TEST(Speaker, CreationFillsIdentifierNameTimestampsAndNormalisesTheEmbedding) {
    const double before = speakerTimestampNow();
    const Speaker anonymous(std::nullopt, std::nullopt, {3, 4});
    EXPECT_TRUE(isUUIDText(anonymous.id()));
    EXPECT_EQ(anonymous.id(), canonicalSegmentId(anonymous.id())) << "upper-case canonical text";
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_FLOAT_EQ(anonymous.currentEmbedding[0], 0.6f);
    EXPECT_FLOAT_EQ(anonymous.currentEmbedding[1], 0.8f);
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());
    EXPECT_EQ(anonymous.duration, 0.0f);
    EXPECT_FALSE(anonymous.isPermanent);
    EXPECT_GE(anonymous.createdAt, before);
    // A new speaker must carry one and the same instant in both fields, so exact equality is
    // intended here.
    EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
    // Microsecond precision.
    EXPECT_EQ(std::round(anonymous.createdAt * 1e6) / 1e6, anonymous.createdAt);

    // Explicit times are kept as given instead of being replaced by the clock. Both values are
    // exact in binary, so they can be compared with EXPECT_EQ.
    const Speaker five("5", std::nullopt, {1, 0}, 2.5f, 100.25, 200.5, true);
    EXPECT_EQ(five.name, "5");
    EXPECT_EQ(five.createdAt, 100.25);
    EXPECT_EQ(five.updatedAt, 200.5);
    EXPECT_TRUE(five.isPermanent);
    EXPECT_NE(Speaker(std::nullopt, std::nullopt, {1}).id(), anonymous.id());
}

TEST(Speaker, EqualityAndHashFollowTheIdentifierAlone) {
    Speaker a("7", "Ann", {1, 0});
    Speaker b("7", "Bob", {0, 1}, 9.0f);
    // Name, embedding and duration all differ here, yet the two compare equal, so a hash set would
    // hold just one of them.
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
    EXPECT_FALSE(a == Speaker("8", "Ann", {1, 0}));
}

TEST(Speaker, UpdatesWithTooLittleEnergyChangeNothingAtAll) {
    // In order: no energy at all, 0.0049 + 0.0049 = 0.0098 just under the limit, the limit itself,
    // and no values. The third entry shows that the energy must exceed 0.01 and that reaching it
    // is not enough.
    const std::vector<std::vector<float>> tooWeak = {{0, 0, 0, 0}, {0.07f, 0.07f, 0, 0}, vectorWithEnergyOfExactlyOneHundredth(), {}};
    for (const auto& embedding : tooWeak) {
        // A fresh speaker per input, with made-up times, so that a stray write of the current time
        // to updatedAt would show up in the comparison.
        Speaker speaker("1", "One", {1, 0, 0, 0}, 3.0f, 10.0, 20.0);
        speaker.rawEmbeddings = history({1.0});
        // The record holds the identifier, name, voiceprint, duration, both times, the count, the
        // history and the permanent flag, so one comparison covers them together.
        const auto before = speaker.toJSON();
        speaker.updateMainEmbedding(5.0f, embedding, segment(9), 0.9f);
        EXPECT_EQ(speaker.toJSON(), before) << "embedding of " << embedding.size() << " values";

        // A history entry is normalised when made, so only one read back from a record can
        // still be weak.
        auto entry = RawEmbedding(segment(9), {0, 1, 0, 0}, 30.0).toJSON();
        entry["embedding"] = speakerjson::encodeEmbedding(embedding);
        speaker.addRawEmbedding(RawEmbedding::fromJSON(entry));
        EXPECT_EQ(speaker.toJSON(), before) << "history entry of " << embedding.size() << " values";
    }
    // Made from a weak embedding, the entry is a unit vector and counts.
    Speaker speaker("1", "One", {1, 0, 0, 0});
    // Normalising turns 0.07 into about 0.707 in both places, which brings the energy from 0.0098
    // to 1 before the entry is checked.
    speaker.addRawEmbedding(RawEmbedding(segment(9), {0.07f, 0.07f, 0, 0}, 30.0));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 1u);
    // A zero vector has no direction to scale up, so it stays weak even through the constructor
    // and is refused.
    speaker.addRawEmbedding(RawEmbedding(segment(10), {0, 0, 0, 0}, 31.0));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 1u);
}

// The order of steps matters: the new embedding joins the history, the mean is recalculated from
// it, and the blend with weight 0.9 is applied to that mean. Blending onto the old voiceprint
// instead would give (0.9, 0.1) before normalising, far from the values expected here.
TEST(Speaker, UpdateBlendsOnTopOfTheRecalculatedMean) {
    Speaker speaker("1", "One", {1, 0, 0, 0}, 3.0f, 10.0, 20.0);
    speaker.rawEmbeddings = history({1.0}); // along axis 0
    speaker.updateMainEmbedding(2.0f, {0, 5, 0, 0}, segment(7), 0.9f);

    ASSERT_EQ(speaker.rawEmbeddings.size(), 2u);
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId(), segment(7));
    EXPECT_EQ(speaker.rawEmbeddings.back().embedding(), (std::vector<float>{0, 1, 0, 0}));
    // Mean of the history is (½√2, ½√2); the blend adds 0.1 of the new direction once more.
    const double x = 0.9 * std::sqrt(0.5), y = 0.9 * std::sqrt(0.5) + 0.1;
    // The blend is no longer of unit length: (0.6364, 0.7364) has norm 0.9733, so the stored
    // voiceprint is about (0.6539, 0.7566).
    const double norm = std::hypot(x, y);
    EXPECT_NEAR(speaker.currentEmbedding[0], x / norm, 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], y / norm, 1e-6);
    EXPECT_EQ(speaker.duration, 5.0f);
    EXPECT_EQ(speaker.updateCount, 2);
    // The starting time of 20 seconds is far in the past, so any real clock reading passes.
    EXPECT_GT(speaker.updatedAt, 20.0);
}

TEST(Speaker, UpdateOfAnotherLengthRecordsHistoryAndCountsButDoesNotBlend) {
    Speaker speaker("1", "One", {1, 0, 0, 0}, 3.0f, 10.0, 20.0);
    // The history is empty, so this embedding, normalised to {0, 1}, becomes its first entry and
    // sets the length for the mean. The voiceprint thereby shrinks from four values to two.
    speaker.updateMainEmbedding(2.0f, {0, 2}, segment(1), 0.9f);
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
    // The voiceprint is the mean of the (2-value) history, with no blend against the old one.
    EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{0, 1}));
    EXPECT_EQ(speaker.duration, 5.0f);
    EXPECT_EQ(speaker.updateCount, 2);
}

TEST(Speaker, HistoryKeepsTheLatestFiftyDroppingTheFirstEntry) {
    Speaker speaker("1", "One", {1, 0, 0, 0});
    // Segments 0 to 50 are added, one more than the limit, so the last addition pushes out segment
    // 0. The axes are unit vectors and therefore pass the energy check.
    for (int i = 0; i < 51; ++i) speaker.addRawEmbedding(RawEmbedding(segment(i), axis(i % 4, 4), i));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId(), segment(1));
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId(), segment(50));

    // A history longer than 50 (read from a record) loses one entry per addition.
    speaker.rawEmbeddings = history(std::vector<double>(55, 1.0));
    speaker.addRawEmbedding(RawEmbedding(segment(99), axis(0, 4), 2.0));
    // 55 + 1 - 1 = 55: an addition removes a single entry and does not cut the history down to 50.
    EXPECT_EQ(speaker.rawEmbeddings.size(), 55u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId(), segment(1));
}

// The first entry sets the length, not the majority: with a 128-value entry in front, the two
// 256-value ones are left out. Entries of another length are skipped wherever they stand, and the
// ones after them still count.
TEST(Speaker, RecalculationAveragesOnlyEntriesOfTheFirstEntrysLength) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> entries;
        std::vector<float> expected;
    };
    // Two perpendicular unit vectors average to (½, ½), which normalises to √½ in both places.
    const float half = std::sqrt(0.5f);
    std::vector<float> diagonal256(256, 0.0f);
    diagonal256[0] = diagonal256[1] = half;
    const std::vector<Case> cases = {
        {"256, 256, 128", {axis(0), axis(1), axis(5, 128)}, diagonal256},
        {"128 first", {axis(5, 128), axis(0), axis(1)}, axis(5, 128)},
        {"256, 128, 256", {axis(0), axis(5, 128), axis(1)}, diagonal256},
    };
    for (const Case& c : cases) {
        // Axis 3 occurs in no expected result, so a voiceprint that was never recalculated cannot
        // pass.
        Speaker speaker("1", "One", axis(3));
        for (size_t i = 0; i < c.entries.size(); ++i) {
            // Writing to the field directly bypasses the limit and energy checks of an addition
            // and leaves the voiceprint alone until the explicit call below.
            speaker.rawEmbeddings.emplace_back(segment(static_cast<int>(i)), c.entries[i], 1.0);
        }
        speaker.recalculateMainEmbedding();
        ASSERT_EQ(speaker.currentEmbedding.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(speaker.currentEmbedding[i], c.expected[i]) << c.name;
    }

    // Nothing to average: the voiceprint and its time stay.
    for (const auto& entries : {std::vector<RawEmbedding>{}, std::vector<RawEmbedding>{RawEmbedding(segment(1), {}, 1.0)}}) {
        Speaker speaker("1", "One", {1, 0}, 0.0f, 5.0, 6.0);
        speaker.rawEmbeddings = entries;
        speaker.recalculateMainEmbedding();
        EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{1, 0}));
        EXPECT_EQ(speaker.updatedAt, 6.0);
    }
}

TEST(Speaker, RemovingAHistoryEntry) {
    Speaker speaker("1", "One", {0, 0, 1, 0}, 0.0f, 5.0, 6.0);
    // A miss is reported as an empty result, and updatedAt stays put.
    EXPECT_FALSE(speaker.removeRawEmbedding(segment(1)));
    EXPECT_EQ(speaker.updatedAt, 6.0);

    speaker.rawEmbeddings = history({1.0, 2.0, 3.0}); // axes 0, 1, 2
    // The voiceprint lies on axis 2 while the history covers axes 0 to 2, so the two disagree on
    // purpose. A recalculation after a failed removal would therefore change the record.
    const auto before = speaker.toJSON();
    EXPECT_FALSE(speaker.removeRawEmbedding(segment(8)));
    EXPECT_EQ(speaker.toJSON(), before);

    // Lower-case text names the same segment.
    std::string lower = segment(1);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const auto removed = speaker.removeRawEmbedding(lower);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->segmentId(), segment(1));
    EXPECT_EQ(segmentIds(speaker.rawEmbeddings), (std::vector<std::string>{segment(0), segment(2)}));
    // What remains lies on axes 0 and 2, so the recalculated voiceprint has √½ on both and nothing
    // left of axis 1.
    EXPECT_FLOAT_EQ(speaker.currentEmbedding[0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(speaker.currentEmbedding[2], std::sqrt(0.5f));
    EXPECT_GT(speaker.updatedAt, 6.0);

    // Removing the only entry leaves the voiceprint as it was.
    Speaker single("2", "Two", {0, 1, 0, 0});
    single.rawEmbeddings = history({1.0});
    ASSERT_TRUE(single.removeRawEmbedding(segment(0)));
    EXPECT_TRUE(single.rawEmbeddings.empty());
    EXPECT_EQ(single.currentEmbedding, (std::vector<float>{0, 1, 0, 0}));
}

// Sorting by time happens when the joined history is over the limit of 50. At or below it, as the
// 20 + 10 case shows, the other speaker's entries are simply appended.
TEST(Speaker, MergeKeepsTheNewestFiftyNewestFirstOrTheJoinedOrder) {
    struct Case {
        const char* name;
        std::vector<double> own, other;
        std::vector<int> expectedSegments; // own entries are 0..., the other's 100...
    };
    // Counts from the first bound up to, but not including, the second, or down when the step is
    // negative. The step must not be 0.
    auto range = [](int from, int to, int step) {
        std::vector<int> values;
        for (int v = from; step > 0 ? v < to : v > to; v += step) values.push_back(v);
        return values;
    };
    // A step of 0 gives entries that share one timestamp.
    auto times = [](int count, double first, double step) {
        std::vector<double> values;
        for (int i = 0; i < count; ++i) values.push_back(first + i * step);
        return values;
    };
    std::vector<int> interleaved; // own at 0, 2, 4…; other at 1, 3, 5…: newest first, 50 of 60
    // Own entry i has time 2i and the other's has 2i + 1, so the other's comes first in each pair.
    // The cut to 50 keeps times 59 down to 10, ending with own entry 5.
    for (int i = 29; i >= 0; --i) {
        interleaved.push_back(100 + i);
        interleaved.push_back(i);
    }
    interleaved.resize(50);
    // With equal times the sort must be stable: the 30 own entries stay in front and the first 20
    // of the other speaker fill the rest. An unstable sort could pass or fail by chance.
    std::vector<int> sameTime = range(0, 30, 1);
    for (int i = 0; i < 20; ++i) sameTime.push_back(100 + i);
    // Own times are 50 to 69 and the other's 0 to 9, so sorting newest first would have reversed
    // the own entries. Ascending order shows that no sort took place.
    std::vector<int> joined = range(0, 20, 1);
    for (int i = 0; i < 10; ++i) joined.push_back(100 + i);

    const std::vector<Case> cases = {
        {"30 + 30 interleaved in time", times(30, 0, 2), times(30, 1, 2), interleaved},
        {"30 + 30 at one time keeps the joined order", times(30, 5, 0), times(30, 5, 0), sameTime},
        {"20 + 10 stays unsorted", times(20, 50, 1), times(10, 0, 1), joined},
    };
    for (const Case& c : cases) {
        Speaker own("1", "One", axis(0, 4), 2.0f, 1.0, 2.0, true);
        own.rawEmbeddings = history(c.own, 0);
        own.updateCount = 4;
        Speaker other("2", "Two", axis(1, 4), 3.5f);
        other.rawEmbeddings = history(c.other, 100);
        other.updateCount = 6;

        // Durations add up to 2 + 3.5 and counts to 4 + 6. Without a new name the receiver keeps
        // its own, together with its identifier, creation time and permanent flag.
        own.mergeWith(other, std::nullopt);
        std::vector<std::string> expected;
        for (int s : c.expectedSegments) expected.push_back(segment(s));
        EXPECT_EQ(segmentIds(own.rawEmbeddings), expected) << c.name;
        EXPECT_EQ(own.duration, 5.5f);
        EXPECT_EQ(own.updateCount, 10);
        EXPECT_EQ(own.name, "One");
        EXPECT_EQ(own.id(), "1");
        EXPECT_EQ(own.createdAt, 1.0);
        EXPECT_TRUE(own.isPermanent);
    }

    Speaker a("1", "One", axis(0, 4));
    a.mergeWith(Speaker("2", "Two", axis(1, 4)), std::string("Joined"));
    EXPECT_EQ(a.name, "Joined");
}

// Entries are dropped by position, not by age. After a cut merge the front holds the newest entry,
// so that is the one the next addition removes.
TEST(Speaker, AdditionAfterACutMergeDropsTheNewestMergedEntry) {
    std::vector<double> late, early;
    for (int i = 0; i < 30; ++i) {
        late.push_back(100.0 + i);
        early.push_back(i);
    }
    Speaker own("1", "One", axis(0, 4));
    own.rawEmbeddings = history(late, 0);
    Speaker other("2", "Two", axis(1, 4));
    other.rawEmbeddings = history(early, 100);
    // Own times are 100 to 129 and the other's 0 to 29. The newest 50 are own entries 29 down to
    // 0, followed by the other's 129 down to 110.
    own.mergeWith(other);
    ASSERT_EQ(own.rawEmbeddings.size(), 50u);
    EXPECT_EQ(own.rawEmbeddings.front().segmentId(), segment(29));
    EXPECT_EQ(own.rawEmbeddings.back().segmentId(), segment(110));

    // The time 0.5 is older than every entry kept, yet the new entry goes to the end and stays,
    // while segment 29 is removed.
    own.addRawEmbedding(RawEmbedding(segment(500), axis(2, 4), 0.5));
    ASSERT_EQ(own.rawEmbeddings.size(), 50u);
    EXPECT_EQ(own.rawEmbeddings.front().segmentId(), segment(28));
    EXPECT_EQ(own.rawEmbeddings.back().segmentId(), segment(500));
}

TEST(SpeakerIdentity, NumericIdentifiers) {
    // One optional sign followed by ASCII digits up to the end of the text, within the signed
    // 64-bit range. Either limit is accepted and one step beyond it gives no number rather than a
    // wrapped one. Leading zeros are allowed, so different texts such as "007" and "7" can mean
    // the same number.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"12", 12},
        {"+3", 3},
        {"-2", -2},
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"abc", std::nullopt},
        {"1a", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(numericSpeakerId(text), expected) << '"' << text << '"';
}

// Numbers pass through with their sign, so "-2" stays -2. Text that is no number, including digits
// too large for 64 bits, is hashed to a value that is never negative.
TEST(SendableSpeaker, NumericIdentifierOrNonNegativeHash) {
    const std::vector<std::pair<std::string, int64_t>> numeric = {{"12", 12}, {"+3", 3}, {"-2", -2}};
    for (const auto& [text, expected] : numeric) {
        EXPECT_EQ(Speaker(text, "N", {1}).toSendable().id, expected) << text;
    }
    for (const char* text : {"abc", "", "1a", "99999999999999999999", "Speaker 1"}) {
        const SendableSpeaker sendable(Speaker(std::string(text), "N", {1}));
        EXPECT_GE(sendable.id, 0) << '"' << text << '"';
        // Name and embedding differ between the two speakers, so the hash must depend on the
        // identifier text alone.
        EXPECT_EQ(sendable.id, SendableSpeaker(Speaker(std::string(text), "M", {0, 1})).id) << "same text, same hash";
    }
}

TEST(SendableSpeaker, CopiesTheSpeakerAndLabelsIt) {
    // The empty name is what makes the label below fall back to "Speaker #" and the number.
    Speaker speaker("12", "", {3, 4}, 7.5f, 1.5, 2.5);
    const SendableSpeaker sendable = speaker.toSendable();
    EXPECT_EQ(sendable.id, 12);
    EXPECT_EQ(sendable.mainEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(sendable.duration, 7.5f);
    EXPECT_EQ(sendable.createdAt, 1.5);
    EXPECT_EQ(sendable.updatedAt, 2.5);
    EXPECT_EQ(sendable.label(), "Speaker #12");
    EXPECT_EQ(SendableSpeaker(4, "Ann", 0, {}, 0, 0).label(), "Ann");

    // The hash leaves out the name, so these two share a hash without being equal, which hash
    // containers allow. Equality does look at the name but ignores duration, embedding and times,
    // as the last check shows.
    const SendableSpeaker ann(4, "Ann", 0, {}, 0, 0);
    const SendableSpeaker bob(4, "Bob", 1, {1}, 1, 1);
    EXPECT_FALSE(ann == bob);
    EXPECT_EQ(std::hash<SendableSpeaker>{}(ann), std::hash<SendableSpeaker>{}(bob));
    EXPECT_EQ(ann, SendableSpeaker(4, "Ann", 9, {2}, 3, 4));
}

TEST(SpeakerRecord, RoundTripsAFullHistoryBitForBit) {
    FloatStream stream(46);
    // Quotes and non-ASCII letters in the text fields exercise JSON escaping and UTF-8.
    Speaker speaker("speaker-α", "Zoë \"Z\" Ng", {1, 0});
    // Values as stored, not normalised; the awkward floats among them.
    speaker.currentEmbedding = {FLT_MAX,     -FLT_MAX,    FLT_MIN,  std::numeric_limits<float>::denorm_min(), -0.0f, 0.1f,
                                1.0f / 3.0f, 16777217.0f, -2.5e-39f};
    speaker.duration = 1234.5677f;
    speaker.createdAt = 1700000000.123456;
    speaker.updatedAt = 1700000123.000001;
    // This value would be rounded if it passed through a double on its way, so it shows that the
    // count stays an integer throughout.
    speaker.updateCount = std::numeric_limits<int64_t>::max();
    speaker.isPermanent = true;
    for (int i = 0; i < 50; ++i) {
        // Neighbouring times are one microsecond apart. A double near 1.7e9 has steps of about
        // 0.24 microseconds, so they remain distinct and a loss of digits would be noticed.
        speaker.rawEmbeddings.emplace_back(segment(i), stream.vector(256), 1700000000.0 + i * 0.000001);
    }
    const std::string text = speaker.toJSON().dump();

    const Speaker read = Speaker::fromJSON(nlohmann::ordered_json::parse(text));
    EXPECT_EQ(read.id(), speaker.id());
    EXPECT_EQ(read.name, speaker.name);
    // Compared by bits because == treats -0.0f and 0.0f as equal and would hide a lost sign.
    EXPECT_TRUE(sameBits(read.currentEmbedding, speaker.currentEmbedding));
    EXPECT_EQ(std::memcmp(&read.duration, &speaker.duration, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&read.createdAt, &speaker.createdAt, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&read.updatedAt, &speaker.updatedAt, sizeof(double)), 0);
    EXPECT_EQ(read.updateCount, speaker.updateCount);
    EXPECT_TRUE(read.isPermanent);
    ASSERT_EQ(read.rawEmbeddings.size(), 50u);
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(read.rawEmbeddings[i].segmentId(), speaker.rawEmbeddings[i].segmentId());
        EXPECT_TRUE(sameBits(read.rawEmbeddings[i].embedding(), speaker.rawEmbeddings[i].embedding())) << i;
        EXPECT_EQ(read.rawEmbeddings[i].timestamp(), speaker.rawEmbeddings[i].timestamp()) << i;
    }
    EXPECT_EQ(read.toJSON().dump(), text);

    // The keys in field order.
    std::vector<std::string> keys;
    // Kept in a variable because items() refers to the object it is called on, and a temporary
    // would be gone before the loop runs.
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
                                              "rawEmbeddings", "isPermanent"}));

    // The plain JSON flavour reads and writes the same record.
    const nlohmann::json plain = nlohmann::json::parse(text);
    EXPECT_TRUE(sameBits(plain.get<Speaker>().currentEmbedding, speaker.currentEmbedding));
    EXPECT_EQ(nlohmann::json(speaker), plain);
}

// Reading neither normalises nor trims: {3, 4} keeps its length of 5 and the 60 entries stay. The
// segment identifier is the exception, as it is brought to upper case so that later lookups match.
TEST(SpeakerRecord, ReadsValuesAsStored) {
    Speaker speaker("1", "One", {1, 0});
    speaker.currentEmbedding = {3, 4};
    speaker.rawEmbeddings = history(std::vector<double>(60, 1.0));
    auto record = speaker.toJSON();
    record["rawEmbeddings"][0]["embedding"] = {0, 2, 0, 0};
    record["rawEmbeddings"][1]["segmentId"] = "abcdef00-0000-4000-8000-00000000000a";

    const Speaker read = Speaker::fromJSON(record);
    EXPECT_EQ(read.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(read.rawEmbeddings.size(), 60u);
    EXPECT_EQ(read.rawEmbeddings[0].embedding(), (std::vector<float>{0, 2, 0, 0}));
    EXPECT_EQ(read.rawEmbeddings[1].segmentId(), "ABCDEF00-0000-4000-8000-00000000000A");
}

TEST(SpeakerRecord, RefusesMissingKeysAndValuesOfTheWrongKind) {
    Speaker speaker("1", "One", {0.6f, 0.8f}, 2.0f, 10.0, 11.0);
    speaker.rawEmbeddings = history({1.0, 2.0});
    const nlohmann::ordered_json good = speaker.toJSON();
    // Makes sure the untouched record is readable, as otherwise the failures below would prove
    // nothing about the single change made.
    ASSERT_NO_THROW(Speaker::fromJSON(good));

    for (const auto& item : good.items()) {
        nlohmann::ordered_json record = good;
        record.erase(item.key());
        EXPECT_THROW(Speaker::fromJSON(record), nlohmann::json::out_of_range) << "without " << item.key();
    }
    for (const char* key : {"segmentId", "embedding", "timestamp"}) {
        nlohmann::ordered_json record = good;
        // The second entry is spoiled, so a reader that checked just the first would be caught.
        record["rawEmbeddings"][1].erase(key);
        EXPECT_THROW(Speaker::fromJSON(record), nlohmann::json::out_of_range) << "history entry without " << key;
    }

    using Json = nlohmann::ordered_json;
    // A plain conversion by the JSON library would turn 1.5 into 1 and the largest unsigned value
    // into -1, so the reader has to reject such numbers itself. Likewise 1e39 is a valid double
    // but lies beyond the largest float, about 3.4e38.
    const std::vector<std::pair<std::string, std::function<void(Json&)>>> wrongKinds = {
        {"numeric id", [](Json& r) { r["id"] = 1; }},
        {"null name", [](Json& r) { r["name"] = nullptr; }},
        {"embedding as text", [](Json& r) { r["currentEmbedding"] = "0.6,0.8"; }},
        {"embedding holding text", [](Json& r) { r["currentEmbedding"][1] = "0.8"; }},
        {"embedding holding a Boolean", [](Json& r) { r["currentEmbedding"][1] = true; }},
        {"embedding value beyond float", [](Json& r) { r["currentEmbedding"][1] = 1e39; }},
        {"duration as text", [](Json& r) { r["duration"] = "2"; }},
        {"duration as Boolean", [](Json& r) { r["duration"] = false; }},
        {"createdAt as text", [](Json& r) { r["createdAt"] = "2024-01-01T00:00:00Z"; }},
        {"updatedAt null", [](Json& r) { r["updatedAt"] = nullptr; }},
        {"fractional updateCount", [](Json& r) { r["updateCount"] = 1.5; }},
        {"updateCount beyond 64 bits", [](Json& r) { r["updateCount"] = std::numeric_limits<uint64_t>::max(); }},
        {"updateCount as Boolean", [](Json& r) { r["updateCount"] = true; }},
        {"history as object", [](Json& r) { r["rawEmbeddings"] = Json::object(); }},
        {"history entry as array", [](Json& r) { r["rawEmbeddings"][0] = Json::array(); }},
        {"isPermanent as number", [](Json& r) { r["isPermanent"] = 1; }},
        {"segmentId not a UUID", [](Json& r) { r["rawEmbeddings"][0]["segmentId"] = "segment-1"; }},
        {"timestamp as text", [](Json& r) { r["rawEmbeddings"][0]["timestamp"] = "1"; }},
        {"record as array", [](Json& r) { r = Json::array(); }},
    };
    for (const auto& [name, spoil] : wrongKinds) {
        // The change is made in place, so a fresh copy keeps one case from spoiling the next.
        Json record = good;
        spoil(record);
        EXPECT_THROW(Speaker::fromJSON(record), nlohmann::json::type_error) << name;
    }
}

// JSON has no notation for NaN or infinity, and the library would write them as null, which the
// reader refuses. Failing on writing keeps such a record from being stored at all.
TEST(SpeakerRecord, WritingRefusesValuesJSONCannotHold) {
    Speaker speaker("1", "One", {1, 0});
    speaker.currentEmbedding = {1, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_THROW(speaker.toJSON(), nlohmann::json::type_error);
    // Restored to a valid value, so that the next exception can come only from the duration. The
    // same is done before the check of updatedAt.
    speaker.currentEmbedding = {1, 0};
    speaker.duration = std::numeric_limits<float>::infinity();
    EXPECT_THROW(speaker.toJSON(), nlohmann::json::type_error);
    speaker.duration = 0;
    speaker.updatedAt = std::numeric_limits<double>::infinity();
    EXPECT_THROW(speaker.toJSON(), nlohmann::json::type_error);
}
