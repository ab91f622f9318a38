/*
 * Feeds small hand-made samples, words and turns to Merger's static functions and compares the
 * whole result. The cases follow the data: microphone samples give silences, silences and word
 * pauses cut microphone words into segments, overlong groups are split, system words are grouped
 * by speaker turn or by pauses, and merge interleaves both tracks. Times are in seconds, and the
 * numbers sit on or just beside a threshold so that a changed comparison shows up. No state is
 * shared between the tests.
 */
#include "engine/Process/Merger.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvek::engine;
using tolvek::protocol::SegmentEvent;
using tolvek::protocol::Word;

namespace {

// Samples are counted at 16,000 per second and the product is truncated, so a stretch of 2.5 s
// gives 40,000 samples and one of 0.05 s gives 800.
std::vector<float> levels(const std::vector<std::pair<double, float>>& stretches) {
    std::vector<float> samples;
    for (const auto& [seconds, level] : stretches) samples.insert(samples.end(), static_cast<std::size_t>(seconds * 16000), level);
    return samples;
}

Word word(const std::string& w, double s, double e) { return {w, s, e}; }

// Putting the track before the text lets one comparison check order, grouping and side together.
std::vector<std::string> texts(const std::vector<SegmentEvent>& segments) {
    std::vector<std::string> result;
    for (const auto& s : segments) result.push_back(s.track + ":" + s.text);
    return result;
}

} // namespace

TEST(Merger, FindsSilencesOnlyStrictlyLongerThanTheGapAndInsideTheTrack) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, float>> stretches;
        std::vector<Silence> expected;
    };
    // A silence counts when it has sound on both sides and lasts more than 2.5 s. In the last case
    // NAN parts two silences of 1.5 s; taken as silent, it would make one stretch of 3.05 s and be
    // reported.
    const Case cases[] = {
        {"inside", {{1, 0.5f}, {3, 0.0f}, {1, 0.5f}}, {{1.0, 4.0}}},
        {"at the start", {{3, 0.0f}, {1, 0.5f}}, {}},
        {"to the end", {{1, 0.5f}, {3, 0.0f}}, {}},
        {"exactly the gap", {{1, 0.5f}, {2.5, 0.0f}, {1, 0.5f}}, {}},
        {"quiet but not silent", {{1, 0.5f}, {3, 0.02f}, {1, 0.5f}}, {}},
        {"not a number is loud", {{1, 0.5f}, {1.5, 0.0f}, {0.05, NAN}, {1.5, 0.0f}, {1, 0.5f}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Merger::micSilences(levels(c.stretches), 2.5), c.expected) << c.name;
    EXPECT_TRUE(Merger::micSilences({}, 2.5).empty());
}

TEST(Merger, GroupsMicrophoneWordsAtPausesAndLongSilences) {
    // The pauses are 0.1, 3.1, 0.1, 0.9 and 1.0 s, so without silences the 2.5 s gap cuts before
    // "c" alone. Silence 4.0 to 6.6 has its middle at 5.3, nearest to "e" at 5.5, which follows a
    // pause of 0.9 s. Silence 3.4 to 6.0 has its middle at 4.7, nearest to "d", just 0.1 s after
    // "c". Silence 4.6 to 7.2 would pick "e" again, but it ends after the last word does, at 7.0.
    const std::vector<Word> words = {word("a", 0.0, 0.4), word("b", 0.5, 0.9), word("c", 4.0, 4.3),
                                     word("d", 4.4, 4.6), word("e", 5.5, 5.8), word("f", 6.8, 7.0)};
    EXPECT_EQ(texts(Merger::micSegments(words, 2.5, {})), (std::vector<std::string>{"mic:a b", "mic:c d e f"}));
    // A silence cuts at the word starting nearest its middle when the pause there is 0.5 s.
    EXPECT_EQ(texts(Merger::micSegments(words, 2.5, {{4.0, 6.6}})), (std::vector<std::string>{"mic:a b", "mic:c d", "mic:e f"}));
    // ...but not when that word follows its predecessor closely.
    EXPECT_EQ(texts(Merger::micSegments(words, 2.5, {{3.4, 6.0}})), (std::vector<std::string>{"mic:a b", "mic:c d e f"}));
    // Nor a silence reaching past the last word.
    EXPECT_EQ(texts(Merger::micSegments(words, 2.5, {{4.6, 7.2}})), (std::vector<std::string>{"mic:a b", "mic:c d e f"}));
    // Unsorted input is ordered by start first.
    const auto segments = Merger::micSegments({word("y", 1.0, 1.2), word("x", 0.2, 0.4)}, 2.5, {});
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, "x y");
    EXPECT_EQ(segments[0].start, 0.2);
    EXPECT_EQ(segments[0].end, 1.2);
    EXPECT_EQ(segments[0].channel, true);
    EXPECT_FALSE(segments[0].micRmsDbfs);
}

TEST(Merger, SplitsLongGroupsAtTheWidestPauseElseNearTheMiddle) {
    // Exactly the maximum stays whole; a single long word stays whole.
    EXPECT_EQ(Merger::splitLongGroup({word("a", 0, 1), word("b", 59, 60)}, 60.0).size(), 1u);
    EXPECT_EQ(Merger::splitLongGroup({word("a", 0, 100)}, 60.0).size(), 1u);

    // The words run from 0 to 69.9 s, over the 60 s limit, so a split is due.
    std::vector<Word> wide;
    for (int i = 0; i < 70; ++i) wide.push_back(word(std::to_string(i), i, i + 0.9)); // pauses of 0.1 s
    // No pause of 0.3 s anywhere: split at the start nearest the middle, 34.95.
    const auto halves = Merger::splitLongGroup(wide, 60.0);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(halves[1].front().w, "35");

    // Both widened pauses reach 0.3 s, so the choice is by width and not by nearness to the
    // middle. Cutting before word 51 leaves pieces of 50.2 s and 18.9 s, both within the limit, so
    // no further split follows.
    wide[20].e = 20.5; // pause of 0.5 s before word 21
    wide[50].e = 50.2; // pause of 0.8 s before word 51, the widest
    const auto pieces = Merger::splitLongGroup(wide, 60.0);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].front().w, "51");
}

TEST(Merger, SplitsAGroupWhosePausesGrowWithoutDeepRecursion) {
    // Each widest pause is the last one, so every split peels off one word.
    std::vector<Word> words;
    double t = 0;
    // Pauses grow from 0.3 s to about 0.7 s and the words span about 2,400 s. More than 3,800
    // words are peeled off before the rest fits into 60 s, which is the depth a call per split
    // would reach.
    for (int i = 0; i < 4000; ++i) {
        words.push_back(word("w", t, t + 0.1));
        t += 0.1 + 0.3 + i * 1e-4;
    }
    const auto pieces = Merger::splitLongGroup(words, 60.0);
    std::size_t total = 0;
    // Starts below zero because the first word starts at 0 and the check below is strict.
    double previousEnd = -1;
    for (const auto& piece : pieces) {
        // A piece may exceed the limit only as a single word, which cannot be divided. Together
        // with the strict order and the total count, this shows that no word is lost, repeated or
        // moved.
        EXPECT_TRUE(piece.size() == 1 || piece.back().e - piece.front().s <= 60.0);
        EXPECT_GT(piece.front().s, previousEnd);
        previousEnd = piece.back().e;
        total += piece.size();
    }
    EXPECT_EQ(total, words.size());
}

TEST(Merger, AssignsSystemWordsToTurnsByMidpoint) {
    // The turns are deliberately out of order. Where S1 ends and S2 starts, at 5.0, the later turn
    // wins, so a turn includes its start but not its end.
    const std::vector<Turn> turns = {{5.0, 8.0, "S2"}, {0.0, 5.0, "S1"}, {12.0, 14.0, "S3"}};
    const std::vector<Word> words = {word("a", 1.0, 2.0), word("b", 4.9, 5.1), // midpoint 5.0: the turn starting there
                                     word("c", 9.0, 9.5),                      // nearest: S2 (0.75 away)
                                     word("d", 11.0, 11.2)};                   // nearest: S3
    // A segment covers its turn and also the words assigned to it. S1 keeps the turn's 0.0 to 5.0
    // although "a" is shorter, S2 stretches from 8.0 to 9.5 for "c", and S3 begins at 11.0, before
    // its turn, for "d".
    const auto segments = Merger::systemSegments(words, turns);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].diarLabel, "S1");
    EXPECT_EQ(segments[0].text, "a");
    EXPECT_EQ(segments[0].start, 0.0);
    EXPECT_EQ(segments[0].end, 5.0);
    EXPECT_EQ(segments[1].text, "b c");
    EXPECT_EQ(segments[1].end, 9.5);
    EXPECT_EQ(segments[2].text, "d");
    EXPECT_EQ(segments[2].start, 11.0);
    EXPECT_FALSE(segments[0].channel);
    // An orphan is a word whose midpoint lies in no turn, here "c" and "d"; it still gets a
    // segment from the nearest turn. Without turns, all four are orphans.
    EXPECT_EQ(Merger::orphanWordCount(words, turns), 2);
    EXPECT_EQ(Merger::orphanWordCount(words, {}), 4);
    EXPECT_TRUE(Merger::systemSegments({}, turns).empty());

    // The pauses are 2.9, 3.9 and 1.5 s, so just the last pair stays together. No speaker label is
    // set on this path.
    const auto unlabelled = Merger::systemSegmentsUnlabelled(words);
    ASSERT_EQ(unlabelled.size(), 3u); // pauses over 2.5 s part the words
    EXPECT_EQ(unlabelled[2].text, "c d");
    EXPECT_EQ(unlabelled[0].track, "system");
    EXPECT_FALSE(unlabelled[0].channel);
    EXPECT_FALSE(unlabelled[0].diarLabel);
}

TEST(Merger, JoinsMicrophoneSegmentsNotSeparatedBySystemOnes) {
    // Pauses of 9 and 19 s make three microphone segments, so the joining seen below is done by
    // merge.
    const auto mic = Merger::micSegments({word("m1", 0, 1), word("m2", 10, 11), word("m3", 30, 31)}, 2.5, {});
    ASSERT_EQ(mic.size(), 3u);
    const auto system = Merger::systemSegmentsUnlabelled({word("s1", 20, 21), word("s2", 30, 30.5)});
    // Nothing from the system lies between "m1" and "m2", so they join despite their pause, while
    // "s1" at 20 keeps "m3" apart. "m3" and "s2" both start at 30, and the microphone goes first.
    EXPECT_EQ(texts(Merger::merge(mic, system)), (std::vector<std::string>{"mic:m1 m2", "system:s1", "mic:m3", "system:s2"}));
    EXPECT_TRUE(Merger::merge({}, {}).empty());
}

TEST(Merger, NamesSpeakersByFirstAppearance) {
    // S2 and S3 both start at 0; S2 ends earlier and is named first. S1 is listed first but
    // appears at 5, so it comes third.
    const std::vector<Turn> turns = {{10, 12, "S1"}, {0, 2, "S3"}, {5, 6, "S1"}, {0, 1, "S2"}};
    const auto names = firstAppearanceLabels(turns);
    EXPECT_EQ(names.at("S2"), "SPEAKER_1");
    EXPECT_EQ(names.at("S3"), "SPEAKER_2");
    EXPECT_EQ(names.at("S1"), "SPEAKER_3");
    // The returned turns are sorted by start and then by end, and both S1 turns keep one common
    // name.
    const auto renamed = relabelByFirstAppearance(turns);
    EXPECT_EQ(renamed, (std::vector<Turn>{{0, 1, "SPEAKER_1"}, {0, 2, "SPEAKER_2"}, {5, 6, "SPEAKER_3"}, {10, 12, "SPEAKER_3"}}));
}
