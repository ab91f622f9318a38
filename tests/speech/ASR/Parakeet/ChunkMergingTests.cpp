// Joining overlapping chunk results and repairing seam gaps, on token lists written by hand.
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvane {
namespace {

// Words: ▁a ▁b ▁c ▁d ▁e; continuations x y; "." ; case variants of "the".
const TokenVocabulary vocabulary{
    {1, "\u2581a"}, {2, "\u2581b"},    {3, "\u2581c"},    {4, "\u2581d"},    {5, "\u2581e"},      {6, "x"},           {7, "y"},
    {8, "."},       {40, "\u2581the"}, {41, "\u2581The"}, {42, "\u2581THE"}, {43, "\u2581hello"}, {44, "\u2581Hello"}};

// Every token gets confidence 0.9, so no result in these tests can depend on one token being more
// certain than another.
ChunkToken t(int id, int frame, int duration = 1) { return {id, frame, 0.9f, duration}; }

std::vector<int> ids(const std::vector<ChunkToken>& tokens) {
    std::vector<int> out;
    for (const auto& token : tokens) out.push_back(token.token);
    return out;
}

std::vector<int> frames(const std::vector<ChunkToken>& tokens) {
    std::vector<int> out;
    for (const auto& token : tokens) out.push_back(token.timestamp);
    return out;
}

ChunkProcessor defaultProcessorOver(std::vector<float> samples) {
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)));
}

class ChunkMerging : public ::testing::Test {
protected:
    // One second of silence: a frame is 1280 samples or 0.08 s, which makes 16000 samples a
    // second.
    const ChunkProcessor processor = defaultProcessorOver(std::vector<float>(16000, 0.0f));
    const std::optional<ChunkProcessor::SpliceSafeSet> safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const std::optional<ChunkProcessor::CaseVariantMap> variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

    std::vector<ChunkToken> merge(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right) const {
        // Both optionals are dereferenced unchecked. That holds because the vocabulary above has
        // word starts as well as words spelled in several cases; with neither, the helpers return
        // nullopt, as the first test shows.
        return processor.mergeChunks(left, right, &*safe, &*variants);
    }
};

TEST_F(ChunkMerging, SpliceSafeTokensAreWordStartsAndPunctuation) {
    // Ids 6 and 7 ("x", "y") are absent because they continue a word: a splice in front of them
    // could join halves of two different words.
    EXPECT_EQ(*safe, (ChunkProcessor::SpliceSafeSet{1, 2, 3, 4, 5, 8, 40, 41, 42, 43, 44}));
    // Ids 40, 41 and 42 spell the same word, and the lower-case spelling represents all three. A
    // word with a single spelling, such as id 1, gets no entry at all.
    EXPECT_EQ(variants->at(41), 40);
    EXPECT_EQ(variants->at(42), 40);
    EXPECT_FALSE(variants->contains(1));
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{7, "\u2581Ab"}, {3, "\u2581AB"}})->at(7), 3)
        << "without a lower-case variant the smallest id is canonical";
    // Nothing to collect gives nullopt rather than an empty container, so callers must test the
    // optional before taking its address.
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}).has_value());
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{1, "a"}, {2, "b"}}).has_value());
}

TEST_F(ChunkMerging, SeparateListsAreJoinedAndOverlapsSplicedOnce) {
    // The left list ends at frame 5 and the right one begins at 7, so there is no overlap to
    // resolve and the lists are simply appended.
    EXPECT_EQ(ids(merge({t(1, 0), t(2, 5)}, {t(3, 7)})), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ids(merge({}, {t(3, 7)})), (std::vector<int>{3}));

    // The right chunk decodes the overlap again, one frame later, and goes on.
    const std::vector<ChunkToken> left{t(1, 0), t(2, 10), t(6, 12), t(3, 20), t(4, 30)};
    // Four tokens pair up with the left list at a distance of one frame. Only id 5 at frame 40 is
    // new, and it must follow the matched run without a second copy of the overlap.
    const std::vector<ChunkToken> right{t(2, 11), t(6, 13), t(3, 21), t(4, 31), t(5, 40)};
    const auto merged = merge(left, right);
    EXPECT_EQ(ids(merged), (std::vector<int>{1, 2, 6, 3, 4, 5}));
    EXPECT_EQ(frames(merged), (std::vector<int>{0, 10, 12, 20, 30, 40})) << "matched tokens come from the left chunk";
}

TEST_F(ChunkMerging, MatchesOnlyWithinTheTolerance) {
    // 12 frames apart (0.96 s) still match; 13 (1.04 s) do not, and the midpoint cut keeps
    // the left chunk's word continuation.
    EXPECT_EQ(ids(merge({t(1, 0), t(2, 10), t(6, 26)}, {t(2, 22), t(3, 30)})), (std::vector<int>{1, 2, 3}));
    // The unmatched "▁b" still appears once: the right chunk's copy at frame 23 lies before the
    // cut and is dropped, while "▁c" at 30 lies after it.
    EXPECT_EQ(ids(merge({t(1, 0), t(2, 10), t(6, 26)}, {t(2, 23), t(3, 30)})), (std::vector<int>{1, 2, 6, 3}));
}

TEST_F(ChunkMerging, BetweenMatchesTheLongerSideWins) {
    const std::vector<ChunkToken> left{t(1, 0), t(6, 2), t(7, 3), t(2, 5)};
    // Ids 1 and 2 match at both ends. Between them each side holds two tokens (6 7 against 4 5),
    // so the count decides nothing.
    EXPECT_EQ(ids(merge(left, {t(1, 0), t(4, 2), t(5, 3), t(2, 5)})), (std::vector<int>{1, 6, 7, 2})) << "a tie keeps the left";
    // Here the right side holds three tokens between the matches against the left's two, so the
    // whole stretch is taken from the right; the two versions are never mixed.
    EXPECT_EQ(ids(merge(left, {t(1, 0), t(4, 1), t(5, 2), t(3, 3), t(2, 5)})), (std::vector<int>{1, 4, 5, 3, 2}));
}

TEST_F(ChunkMerging, AWordCutByTheSeamIsTakenWholeFromTheRightChunk) {
    // The left chunk ended inside "▁c x y": it holds only "▁c x".
    const std::vector<ChunkToken> left{t(1, 40), t(2, 44), t(3, 50), t(6, 52)};
    const std::vector<ChunkToken> right{t(2, 45), t(3, 51), t(6, 53), t(7, 55), t(4, 58)};
    const auto merged = merge(left, right);
    EXPECT_EQ(ids(merged), (std::vector<int>{1, 2, 3, 6, 7, 4}));
    // The frames show which side supplied each token: 40 and 44 are the left's, 51 onwards the
    // right's. Although "▁c" matched at 50 and 51, the left copy is given up, so that the word and
    // its continuations come from one decoding.
    EXPECT_EQ(frames(merged), (std::vector<int>{40, 44, 51, 53, 55, 58}));
}

TEST_F(ChunkMerging, CaseVariantsMatchAndAnEmptyVocabularyMatchesIdsOnly) {
    const std::vector<ChunkToken> left{t(41, 10), t(1, 12), t(2, 14)};
    const std::vector<ChunkToken> right{t(40, 11), t(1, 13), t(2, 15), t(3, 20)};
    // Id 41 pairs with 40 through the variant map, and the left chunk's spelling is the one that
    // stays.
    EXPECT_EQ(ids(merge(left, right)), (std::vector<int>{41, 1, 2, 3}));
    // Without a vocabulary "The" and "the" differ; the rest still matches by id.
    EXPECT_EQ(ids(processor.mergeChunks(left, right, nullptr, nullptr)), (std::vector<int>{41, 1, 2, 3}));
    // Frame 10 survives from the left and 13 from the right; 12 on the left and 11 on the right
    // fall on the wrong side of the cut. Without a splice-safe set the result may begin its right
    // part with a continuation, here id 6.
    EXPECT_EQ(ids(processor.mergeChunks({t(41, 10), t(7, 12)}, {t(40, 11), t(6, 13)}, nullptr, nullptr)), (std::vector<int>{41, 6}))
        << "no match: midpoint cut, not moved to word starts";
}

TEST(ChunkTokens, TimestampsNeverRunBackwards) {
    // Frame 6 after 7 is raised to 7. Tokens are neither reordered nor dropped, and equal
    // neighbouring frames are allowed.
    const auto fixed = ChunkProcessor::enforceMonotonicTimestamps({t(1, 5), t(2, 7), t(3, 6), t(4, 9)});
    EXPECT_EQ(frames(fixed), (std::vector<int>{5, 7, 7, 9}));
    EXPECT_EQ(ids(fixed), (std::vector<int>{1, 2, 3, 4}));
}

TEST(SeamDuplicates, OnlyNeighboursDifferingInLetterCaseCollapse) {
    const auto processor = defaultProcessorOver(std::vector<float>(16000, 0.0f));
    struct Case {
        const char* name;
        std::vector<ChunkToken> tokens;
        std::vector<int> kept;
    };
    // Ids 43 and 44 are one word in two spellings, and the lower-case one survives in either
    // order. A full stop between them means they are no longer neighbours, and 26 frames (2.08 s)
    // is too long for a repeat at the seam.
    const Case cases[] = {
        {"capitalised repeat dropped", {t(43, 0), t(44, 5), t(1, 9)}, {43, 1}},
        {"capitalised first dropped", {t(44, 0), t(43, 5)}, {43}},
        {"identical words stay", {t(43, 0), t(43, 5)}, {43, 43}},
        {"after a sentence end", {t(43, 0), t(8, 1), t(44, 5)}, {43, 8, 44}},
        {"too far apart", {t(43, 0), t(44, 26)}, {43, 44}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(processor.collapseSeamWordDuplicates(c.tokens, vocabulary)), c.kept) << c.name;
    // With no vocabulary the ids have no spelling to compare, so the list comes back unchanged.
    EXPECT_EQ(ids(processor.collapseSeamWordDuplicates({t(43, 0), t(44, 5)}, {})), (std::vector<int>{43, 44}));
}

// A recognizer that knows the truth: every window returns the tokens whose frames lie in it.
class TruthRecognizer final : public WindowRecognizer {
public:
    std::vector<ChunkToken> truth;
    // Decides by the window's first frame whether it yields tokens, which lets a test make one
    // attempt fail and the next succeed.
    std::function<bool(int firstFrame)> answers = [](int) { return true; };
    std::vector<int> windowStarts;

    WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, std::optional<int> originalLength,
                                                        std::optional<int> actualAudioFrames, TdtDecoderState&,
                                                        const TdtWindowOptions& options) override {
        // A window always arrives at the full 240000 samples (15 s), however little audio it
        // covers; originalLength carries the real length.
        EXPECT_EQ(samples.size(), 240000u);
        // Rounded up to whole frames: 1280 samples are one frame, 1281 are two. Both optionals are
        // dereferenced, so the caller must fill them.
        EXPECT_EQ(*actualAudioFrames, (*originalLength + 1279) / 1280);
        // Recorded before the answer is decided, so that windows that come back empty count as
        // attempts too.
        windowStarts.push_back(options.globalFrameOffset);
        WindowInferenceResult result;
        result.encoderSequenceLength = *actualAudioFrames;
        if (!answers(options.globalFrameOffset)) return result;
        for (const auto& token : truth) {
            // The window is half open, and timestamps stay in frames of the whole recording
            // instead of being counted from the window's start.
            if (token.timestamp < options.globalFrameOffset || token.timestamp >= options.globalFrameOffset + *actualAudioFrames)
                continue;
            // The four vectors are parallel, one entry per token, so they must grow together.
            result.hypothesis.ySequence.push_back(token.token);
            result.hypothesis.timestamps.push_back(token.timestamp);
            result.hypothesis.tokenConfidences.push_back(token.confidence);
            result.hypothesis.tokenDurations.push_back(token.duration);
        }
        return result;
    }
};

// Audio of 400 frames, silent except `speechBlocks` loud frames from frame 14 on.
std::vector<float> gapAudio(int speechBlocks) {
    std::vector<float> samples(400 * 1280, 0.0f);
    // A constant 0.05 has an RMS of 0.05, well above the 0.008 threshold used below. For 12
    // blocks, frames 14 to 25 are loud.
    std::fill(samples.begin() + 14 * 1280, samples.begin() + (14 + speechBlocks) * 1280, 0.05f);
    return samples;
}

TEST(SeamGapRepair, DecodesGapsLongEnoughAndLoudEnough) {
    struct Case {
        int gapFrames;
        int speechBlocks;
        bool attempted;
    };
    // 17 frames (1.36 s) are too short even with 12 loud ones. At 18 frames (1.44 s), 7 loud
    // frames (0.56 s) are enough and 6 (0.48 s) are not.
    for (const Case c : {Case{17, 12, false}, Case{18, 7, true}, Case{18, 6, false}}) {
        const auto processor = defaultProcessorOver(gapAudio(c.speechBlocks));
        TruthRecognizer recognizer;
        // The first token starts at frame 10 and lasts two frames, so the gap opens at 12.
        const int gapEnd = 12 + c.gapFrames;
        recognizer.truth = {t(1, 10, 2), t(2, 16), t(6, 18), t(3, gapEnd)};
        const auto repaired = processor.repairSeamGaps({t(1, 10, 2), t(3, gapEnd)}, recognizer, 2, 240000, 1.5, 0.008f, nullptr,
                                                       vocabulary, std::nullopt);
        EXPECT_EQ(!recognizer.windowStarts.empty(), c.attempted) << c.gapFrames << " frames, " << c.speechBlocks << " loud";
        EXPECT_EQ(ids(repaired), (c.attempted ? std::vector<int>{1, 2, 6, 3} : std::vector<int>{1, 3}));
    }
}

TEST(SeamGapRepair, DropsRepeatsOfTheNeighboursAndTriesACentredWindowSecond) {
    const auto processor = defaultProcessorOver(gapAudio(12));
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    TruthRecognizer recognizer;
    // Around the gap: a repeat of "▁a" and a continuation that cannot start the insert.
    recognizer.truth = {t(7, 13), t(1, 15), t(2, 18), t(6, 19), t(4, 25), t(4, 28)};
    recognizer.answers = [](int firstFrame) { return firstFrame == 0; }; // only the centred window (clamped to 0)
    const auto repaired =
        processor.repairSeamGaps({t(1, 10, 2), t(4, 30)}, recognizer, 2, 240000, 1.5, 0.008f, &*safe, vocabulary, std::nullopt);
    // The first window starts where the gap does and gets no answer. A window of about 187 frames
    // centred on frames 12 to 30 would start before the recording, hence 0.
    EXPECT_EQ(recognizer.windowStarts, (std::vector<int>{12, 0}));
    // Of the six decoded tokens, 7 cannot start an insert, 1 repeats the left neighbour and both
    // 4s repeat the right one, which leaves 2 and 6.
    EXPECT_EQ(ids(repaired), (std::vector<int>{1, 2, 6, 4}));
}

TEST(SeamGapRepair, AGapIsAttemptedOnceEvenWhenItStaysEmpty) {
    std::vector<float> samples = gapAudio(12);
    // Makes the third gap, frames 101 to 140, loud enough to try, although the recognizer has no
    // token there. The second gap, 41 to 100, stays silent and costs no window.
    std::fill(samples.begin() + 100 * 1280, samples.begin() + 130 * 1280, 0.05f);
    const auto processor = defaultProcessorOver(samples);
    TruthRecognizer recognizer;
    recognizer.truth = {t(2, 20)};
    const auto repaired = processor.repairSeamGaps({t(1, 10, 2), t(3, 40), t(4, 100), t(5, 140)}, recognizer, 2, 240000, 1.5, 0.008f,
                                                   nullptr, vocabulary, std::nullopt);
    // Inserting id 2 at frame 20 leaves a new gap from 21 to 40. It is 19 frames long but has only
    // five loud ones (21 to 25), too few for another attempt.
    EXPECT_EQ(ids(repaired), (std::vector<int>{1, 2, 3, 4, 5}));
    // First pass: the first gap once (it answers), the third gap with both windows; the
    // second pass finds nothing new to try.
    EXPECT_EQ(recognizer.windowStarts.size(), 3u);
}

TEST(SeamGapRepair, SpeechThresholdAdaptsToTheRecording) {
    // Pure silence offers no level to adapt to and gives 0.008. A steady 0.01 gives 0.003, below
    // its own level, so it counts as speech; a steady 0.0001 gives 0.0005, above its level, so
    // faint noise does not.
    EXPECT_FLOAT_EQ(defaultProcessorOver(std::vector<float>(100000, 0.0f)).adaptiveSpeechRmsThreshold(), 0.008f);
    EXPECT_FLOAT_EQ(defaultProcessorOver(std::vector<float>(100000, 0.01f)).adaptiveSpeechRmsThreshold(), 0.003f);
    EXPECT_FLOAT_EQ(defaultProcessorOver(std::vector<float>(100000, 0.0001f)).adaptiveSpeechRmsThreshold(), 0.0005f);
    EXPECT_DOUBLE_EQ(defaultProcessorOver(gapAudio(7)).speechLikeSeconds(0, 400 * 1280, 0.008f), 7 * 0.08);
}

} // namespace
} // namespace kelvane
