// CTC greedy decoding and prefix beam search on small synthetic log-probability matrices.
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace kelvane {
namespace {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

// Negated, it is the logarithm of zero: a path with no probability, and the value that leaves a
// log-domain sum unchanged.
constexpr float inf = std::numeric_limits<float>::infinity();

// Probabilities to natural-log rows.
CtcLogProbRows logRows(const std::vector<std::vector<double>>& probabilities) {
    CtcLogProbRows rows;
    for (const auto& row : probabilities) {
        rows.emplace_back();
        // The logarithm is taken in double and only then narrowed to float. A zero would become
        // -inf; the matrices passed in below hold positive values throughout.
        for (const double p : row) rows.back().push_back(static_cast<float>(std::log(p)));
    }
    return rows;
}

// Id i > 0 is the letter 'a' + i - 1, so a text spells its ids; 0 is the blank.
TokenVocabulary letters(int count) {
    TokenVocabulary vocabulary;
    for (int id = 1; id <= count; ++id) vocabulary[id] = std::string(1, static_cast<char>('a' + id - 1));
    return vocabulary;
}

// Takes the candidate limit before the beam width, the reverse of their order in ctcBeamSearch.
// Both are int, so swapping them at a call still compiles.
std::string search(const CtcLogProbRows& rows, const TokenVocabulary& vocabulary, int tokenCandidates, int beamWidth = 64,
                   const ARPALanguageModel* lm = nullptr, float lmWeight = 0, float wordBonus = 0, int blankId = 0) {
    return ctcBeamSearch(rows, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

// The labelling of largest probability, summed over every path of the matrix.
std::string bestLabellingByEnumeration(const CtcLogProbRows& rows, const TokenVocabulary& vocabulary) {
    // The matrix needs at least one row, and all rows must have the width of the first. Work grows
    // as width to the power of frames: 4 ids over 6 frames are already 4096 paths.
    const std::size_t frames = rows.size();
    const std::size_t width = rows.front().size();
    std::map<std::vector<int>, double> labellings;
    std::vector<std::size_t> path(frames, 0);
    // The path is a number in base width with one digit per frame, starting at all zeros. Each
    // pass handles one path and then counts up by one.
    for (;;) {
        double p = 1;
        std::vector<int> labels;
        int previous = -1;
        for (std::size_t t = 0; t < frames; ++t) {
            const int v = static_cast<int>(path[t]);
            p *= std::exp(static_cast<double>(rows[t][path[t]]));
            // The previous id is updated on blanks too, so a blank separates equal labels: path
            // 1,1,0,1 gives labels 1,1, while 1,1,1 gives a single 1.
            if (v != 0 && v != previous) labels.push_back(v);
            previous = v;
        }
        labellings[labels] += p;
        // Adds one with carry, frame 0 being the fastest digit: with width 3, path 2,2,0 becomes
        // 0,0,1. When every digit wraps to zero, t reaches frames and the enumeration is complete.
        std::size_t t = 0;
        while (t < frames && ++path[t] == width) path[t++] = 0;
        if (t == frames) break;
    }
    // Of equal sums the first in map order wins, which is the lexicographically smallest id
    // sequence.
    const auto best =
        std::max_element(labellings.begin(), labellings.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return decodeCtcTokenIds(best->first, vocabulary);
}

// Copies the rows into an array with a single batch item. The width comes from the first row, so a
// shorter later row would be read past its end.
MLMultiArray contiguousArray(const CtcLogProbRows& rows, MLMultiArrayDataType type) {
    const auto frames = static_cast<std::int64_t>(rows.size());
    const auto width = static_cast<std::int64_t>(rows.front().size());
    MLMultiArray array({1, frames, width}, type);
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t v = 0; v < width; ++v) array.set({0, t, v}, rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)]);
    return array;
}

// The word mark U+2581 turns into a space, and the space it leaves at the start of the text is
// trimmed: the marked "hel" plus "lo" gives "hello".
TEST(CtcDecoding, TokenIdsToText) {
    TokenVocabulary vocabulary{{1, "\u2581hel"}, {2, "lo"}, {3, "\u2581a"}, {4, "\u2581b"}, {5, "\u00a0"}, {6, "\n"}};
    EXPECT_EQ(decodeCtcTokenIds({1, 2}, vocabulary), "hello");
    EXPECT_EQ(decodeCtcTokenIds({3, 4}, vocabulary), "a b");
    EXPECT_EQ(decodeCtcTokenIds({3, 99, 4, 5}, vocabulary), "a b") << "unknown ids vanish; a no-break space is a space separator";
    // Trimming stops at the line break, so the space from the mark after it survives inside the
    // text.
    EXPECT_EQ(decodeCtcTokenIds({6, 3}, vocabulary), "\n a") << "line breaks are kept";
    EXPECT_EQ(decodeCtcTokenIds({}, vocabulary), "");
}

TEST(CtcDecoding, LogAddExp) {
    EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f));
    // Minus infinity is the zero of this addition. With both sides at -inf, a formula using their
    // difference would compute NaN, so that case is checked on its own.
    EXPECT_EQ(logAddExp(-inf, -2.0f), -2.0f);
    EXPECT_EQ(logAddExp(-3.0f, -inf), -3.0f);
    EXPECT_EQ(logAddExp(-inf, -inf), -inf);
    // exp(-1000) is zero in float, so adding plain probabilities would give -inf here; the
    // expected result is about -999.31.
    EXPECT_FLOAT_EQ(logAddExp(-1000.0f, -1000.0f), -1000.0f + std::log(2.0f)) << "no underflow far from zero";
}

TEST(CtcGreedyDecode, CollapsesRepeatsAndDropsBlanks) {
    const auto vocabulary = letters(6);
    // Builds a row of seven values, the blank and six letters, in which the given id wins clearly.
    const auto frameOf = [](int token) {
        std::vector<float> row(7, -5.0f);
        row[static_cast<std::size_t>(token)] = -0.1f;
        return row;
    };
    // The first two frames merge into one "e"; the blank ends that run, so the last frame counts
    // as a new one.
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbRows{frameOf(5), frameOf(5), frameOf(0), frameOf(5)}, vocabulary, 0), "ee");
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbRows{frameOf(5), frameOf(5), frameOf(5)}, vocabulary, 0), "e");
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbRows{frameOf(1), frameOf(0), frameOf(2), frameOf(2), frameOf(0)}, vocabulary, 0), "ab");
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbRows{}, vocabulary, 0), "");
    // Ties go to the lowest id; a frame of negative infinities gives id 0.
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbRows{{-1, -0.5f, -0.5f}}, vocabulary, 0), "a");
    // The blank is id 2 here, so the winning id 0 is an ordinary token. It leaves no text because
    // letters() has no entry for it.
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbRows{{-inf, -inf, -inf}}, vocabulary, 2), "");
    // With an entry for id 0 the same choice becomes visible, and the two equal frames collapse
    // into one "z".
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbRows{{-inf, -inf, -inf}, {-inf, -inf, -inf}}, {{0, "z"}}, 2), "z");
    // With the first row empty, empty frames are passed over and keep the previous id.
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbRows{{}, {-1, -0.1f}, {}, {-1, -0.1f}}, vocabulary, 0), "a");
}

TEST(CtcBeamSearch, FindsTheMostProbableLabellingOfSmallMatrices) {
    std::mt19937 random(7);
    // The lower bound keeps every probability above zero, so no logarithm is infinite.
    std::uniform_real_distribution<double> weight(0.05, 1.0);
    for (int trial = 0; trial < 40; ++trial) {
        // Widths of 3 and 4 meet lengths of 4 to 6 frames, all six pairs within six trials. The
        // sizes stay small because the enumeration is exponential.
        const int width = 3 + trial % 2;
        const int frames = 4 + trial % 3;
        std::vector<std::vector<double>> probabilities(static_cast<std::size_t>(frames));
        for (auto& row : probabilities) {
            double sum = 0;
            // emplace_back returns the new element, so one pass both fills the row and sums it for
            // the normalisation that follows.
            for (int v = 0; v < width; ++v) sum += row.emplace_back(weight(random));
            for (auto& p : row) p /= sum;
        }
        const auto rows = logRows(probabilities);
        // One letter fewer than the width, since id 0 is the blank. Passing width as the candidate
        // limit below therefore cuts no letter.
        const auto vocabulary = letters(width - 1);
        SCOPED_TRACE("trial " + std::to_string(trial));
        // A beam wide enough for every prefix makes the search exact.
        EXPECT_EQ(search(rows, vocabulary, width), bestLabellingByEnumeration(rows, vocabulary));
    }
}

// The search's rules written out plainly over CtcBeam values: a table keyed by the whole
// prefix, the language-model state carried in each hypothesis, pruning by total with ties
// in the order entries were made.
std::string plainBeamSearch(const CtcLogProbRows& rows, const TokenVocabulary& vocabulary, const ARPALanguageModel& lm, int beamWidth,
                            float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    const std::string mark = "\u2581";
    const int width = static_cast<int>(rows.front().size());
    // The search starts from one hypothesis, the empty prefix with acoustic log-probability 0,
    // that is probability one.
    std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, -inf, 0.0f, {}, std::nullopt}};
    const auto joined = [](const std::vector<std::string>& pieces) {
        std::string word;
        for (const auto& piece : pieces) word += piece;
        return word;
    };
    // The cost of one finished word. The first word of a text has no predecessor and is scored
    // with nullopt.
    const auto wordTerm = [&](const std::string& word, const std::optional<std::string>& prev) {
        return wordBonus + lmWeight * lm.score(word, prev ? std::optional<std::string_view>(*prev) : std::nullopt);
    };
    for (const auto& row : rows) {
        // A blank id outside the row gets probability zero, so waiting on a blank then adds
        // nothing to any prefix.
        const float blank = blankId >= 0 && blankId < static_cast<int>(row.size()) ? row[static_cast<std::size_t>(blankId)] : -inf;
        // The blank is left out before the limit applies, so tokenCandidates counts real tokens
        // only. The stable sort then puts the lower id first among equal values.
        std::vector<int> candidates;
        for (int id = 0; id < width; ++id)
            if (id != blankId) candidates.push_back(id);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](int a, int b) { return row[static_cast<std::size_t>(a)] > row[static_cast<std::size_t>(b)]; });
        if (candidates.size() > static_cast<std::size_t>(tokenCandidates))
            candidates.resize(static_cast<std::size_t>(tokenCandidates));

        std::map<std::vector<int>, CtcBeam> table;
        // Records the order in which prefixes were created. The map iterates in id order and could
        // not supply it for breaking ties.
        std::vector<std::vector<int>> made;
        // Finds or creates the entry of a prefix. The language-model state comes from whichever
        // hypothesis arrives first; that is enough because the state depends only on the prefix,
        // and later arrivals add acoustic mass alone.
        const auto entry = [&](const std::vector<int>& prefix, const CtcBeam& from) -> CtcBeam& {
            if (!table.count(prefix)) {
                CtcBeam fresh = from;
                fresh.prefix = prefix;
                // Only the text state is inherited. Keeping the old acoustic scores would count
                // the earlier frames twice once this frame's paths are added.
                fresh.pBlank = fresh.pNonBlank = -inf;
                table.emplace(prefix, fresh);
                made.push_back(prefix);
            }
            return table.at(prefix);
        };
        for (const CtcBeam& h : beams) {
            const float all = h.totalAcoustic();
            CtcBeam& stay = entry(h.prefix, h);
            // A blank leaves the prefix as it is, whether its paths ended in a blank or in a
            // token.
            stay.pBlank = logAddExp(stay.pBlank, all + blank);
            for (const int c : candidates) {
                const float x = row[static_cast<std::size_t>(c)];
                CtcBeam stepped = h;
                const auto found = vocabulary.find(c);
                // An id without an entry still lengthens the prefix but adds an empty piece, so it
                // changes no word.
                const std::string piece = found != vocabulary.end() ? found->second : "";
                // A marked piece opens a new word, which is the moment the word built so far is
                // known to be complete and can be scored against the one before it.
                if (piece.starts_with(mark)) {
                    const std::string word = joined(h.wordPieces);
                    // Nothing is charged at the start of the text or after a lone mark, where no
                    // letters have been collected.
                    if (!word.empty()) {
                        stepped.lmScore = h.lmScore + wordTerm(word, h.prevWord);
                        stepped.prevWord = word;
                    }
                    stepped.wordPieces.clear();
                    // Pieces are stored without the mark so that the joined word matches the
                    // model's entries. A lone mark stores nothing and the next word starts empty.
                    if (piece.size() > mark.size()) stepped.wordPieces.push_back(piece.substr(mark.size()));
                } else {
                    stepped.wordPieces.push_back(piece);
                }
                auto extended = h.prefix;
                extended.push_back(c);
                // A repeated token has two meanings. Paths that ended in the token merely prolong
                // it and keep the prefix, while paths that ended in a blank start a second copy:
                // a,a is "a" but a,blank,a is "aa". An empty prefix has no last token and never
                // takes this branch.
                if (h.lastToken() == c) {
                    CtcBeam& same = entry(h.prefix, h);
                    same.pNonBlank = logAddExp(same.pNonBlank, h.pNonBlank + x);
                    CtcBeam& next = entry(extended, stepped);
                    next.pNonBlank = logAddExp(next.pNonBlank, h.pBlank + x);
                } else {
                    CtcBeam& next = entry(extended, stepped);
                    next.pNonBlank = logAddExp(next.pNonBlank, all + x);
                }
            }
        }
        // Pruning ranks by the total including the language-model score of finished words; the
        // word still being built has not been charged yet.
        std::stable_sort(made.begin(), made.end(),
                         [&](const auto& a, const auto& b) { return table.at(a).total() > table.at(b).total(); });
        beams.clear();
        for (std::size_t k = 0; k < made.size() && k < static_cast<std::size_t>(beamWidth); ++k) beams.push_back(table.at(made[k]));
    }
    const CtcBeam* best = nullptr;
    // No mark follows the last word, so it is scored here. This can reorder the beams, hence the
    // fresh search for the best; the strict comparison keeps the earlier beam on a tie.
    for (CtcBeam& beam : beams) {
        const std::string word = joined(beam.wordPieces);
        if (!word.empty()) beam.lmScore += wordTerm(word, beam.prevWord);
        if (!best || beam.total() > best->total()) best = &beam;
    }
    // A beam width of zero leaves no hypothesis, and the text is then empty.
    return best ? decodeCtcTokenIds(best->prefix, vocabulary) : "";
}

TEST(CtcBeamSearch, WithTheModelFollowsThePlainRulesOnRandomMatrices) {
    // Pieces 2 and 4 continue a word and 5 is a bare mark, so both listed words such as "abd" and
    // unlisted ones such as "bd" can arise.
    const TokenVocabulary vocabulary{{1, "\u2581a"}, {2, "b"}, {3, "\u2581c"}, {4, "d"}, {5, "\u2581"}};
    ARPALanguageModel lm;
    lm.unigrams = {
        {"a", {-1.0f, -0.5f}}, {"ab", {-2.0f, -0.2f}}, {"c", {-1.5f, 0.0f}}, {"cd", {-0.5f, -1.0f}}, {"abd", {-3.0f, 0.0f}}};
    lm.bigrams["a"]["c"] = {-0.3f, 0};
    lm.bigrams["ab"]["cd"] = {-0.2f, 0};
    lm.bigrams["c"]["a"] = {-2.5f, 0};
    std::mt19937 random(11);
    std::uniform_real_distribution<double> weight(0.02, 1.0);
    // Guards against a hollow pass: if the model hardly ever changed the text, agreement between
    // the two searches would say little about its scoring.
    int changedByTheModel = 0;
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<std::vector<double>> probabilities(static_cast<std::size_t>(5 + trial % 4));
        for (auto& row : probabilities) {
            double sum = 0;
            for (int v = 0; v < 6; ++v) sum += row.emplace_back(weight(random));
            for (auto& p : row) p /= sum;
        }
        const auto rows = logRows(probabilities);
        // Beams of 2 to 5 and 2 to 4 candidates out of five tokens make both kinds of pruning take
        // effect, so tie order and limits are compared as well.
        const int beamWidth = 2 + trial % 4;
        const int candidates = 2 + trial % 3;
        SCOPED_TRACE("trial " + std::to_string(trial));
        const auto text = ctcBeamSearch(rows, vocabulary, &lm, beamWidth, 0.7f, 0.4f, 0, candidates);
        EXPECT_EQ(text, plainBeamSearch(rows, vocabulary, lm, beamWidth, 0.7f, 0.4f, 0, candidates));
        changedByTheModel += text != ctcBeamSearch(rows, vocabulary, nullptr, beamWidth, 0.7f, 0.4f, 0, candidates);
    }
    EXPECT_GT(changedByTheModel, 5) << "the model decides often enough to be checked";
}

TEST(CtcBeamSearch, ThePlantedBigramChoosesBetweenTiedWords) {
    // "▁the", then "▁cat" and "▁hat" exactly tied.
    const TokenVocabulary vocabulary{{1, "\u2581the"}, {2, "\u2581cat"}, {3, "\u2581hat"}};
    // The first frame says "the" and the second is mostly blank. The third gives both words 0.48,
    // so the acoustics cannot decide between them.
    const auto rows = logRows({{0.02, 0.96, 0.01, 0.01}, {0.9, 0.04, 0.03, 0.03}, {0.02, 0.02, 0.48, 0.48}});
    for (const std::string planted : {"cat", "hat"}) {
        ARPALanguageModel lm;
        lm.unigrams = {{"the", {-1, 0}}, {"cat", {-3, 0}}, {"hat", {-3, 0}}};
        // The planted pair scores -0.5, while the other word falls back to its unigram of -3 with
        // a back-off of 0. Planting each word in turn rules out a pass by tie order.
        lm.bigrams["the"][planted] = {-0.5f, 0};
        EXPECT_EQ(search(rows, vocabulary, 3, 8, &lm, 1.0f), "the " + planted);
    }
}

TEST(CtcBeamSearch, WordBonusIsPaidWithEveryLanguageModelScore) {
    // "▁a" then "▁b" (a second word) tied with "b" (the first word continued); blanks so
    // unlikely that a text of no words never wins.
    const TokenVocabulary vocabulary{{1, "\u2581a"}, {2, "\u2581b"}, {3, "b"}};
    // Both readings have acoustic probability 0.96 × 0.48. They differ only in being charged for
    // one word or for two.
    const auto rows = logRows({{1e-20, 0.96, 0.02, 0.02}, {1e-20, 0.04, 0.48, 0.48}});
    // A model without entries makes every word unknown, so all words get the same floor score.
    const ARPALanguageModel empty;
    // Every word costs wordBonus + lmWeight × -23.026: two words win only when that is positive.
    EXPECT_EQ(search(rows, vocabulary, 3, 8, &empty, 1.0f, 0.0f), "ab");
    EXPECT_EQ(search(rows, vocabulary, 3, 8, &empty, 1.0f, 23.0f), "ab");
    // Now each word gains 23.1 - 23.026, about 0.07, and the second word pays off; at 23.0 it
    // still lost about 0.03.
    EXPECT_EQ(search(rows, vocabulary, 3, 8, &empty, 1.0f, 23.1f), "a b");
    // Half the weight halves the floor to about -11.513, so a bonus of 11.6 is already enough. The
    // bonus itself is not scaled by the weight.
    EXPECT_EQ(search(rows, vocabulary, 3, 8, &empty, 0.5f, 11.6f), "a b");
    // Without a model neither weight nor bonus has any effect.
    const auto plain = search(rows, vocabulary, 3, 8);
    for (const float bonus : {-50.0f, 0.0f, 50.0f}) EXPECT_EQ(search(rows, vocabulary, 3, 8, nullptr, 2.0f, bonus), plain);
}

TEST(CtcBeamSearch, WithoutWordMarksTheWholeTextIsScoredOnceAtTheEnd) {
    // "ab" and "ba" tied (and "a" or "b" alone likelier); only one whole text is a known
    // word, and the pieces are never scored on their own.
    const TokenVocabulary vocabulary{{1, "a"}, {2, "b"}};
    // Each order has probability 0.49 × 0.49 = 0.2401, whereas "a" alone collects 0.2597 from a,a
    // and its two paths with a blank. Only the model's score can lift a two-letter text above it.
    const auto rows = logRows({{0.02, 0.49, 0.49}, {0.02, 0.49, 0.49}});
    ARPALanguageModel lm;
    lm.unigrams = {{"ba", {-1, 0}}};
    EXPECT_EQ(search(rows, vocabulary, 2, 8, &lm, 1.0f), "ba");
    // The same matrix with the other word known must flip the answer, which a fixed tie order
    // could not do.
    lm.unigrams = {{"ab", {-1, 0}}};
    EXPECT_EQ(search(rows, vocabulary, 2, 8, &lm, 1.0f), "ab");
}

TEST(CtcBeamSearch, CandidateLimitAndDegenerateSettings) {
    // 'a' leads every frame, yet the best labelling of the whole matrix holds 'b' and 'c'.
    const auto vocabulary = letters(3);
    const auto rows = logRows({{0.1, 0.35, 0.3, 0.25}, {0.1, 0.35, 0.3, 0.25}, {0.1, 0.34, 0.3, 0.26}, {0.1, 0.34, 0.3, 0.26}});
    const auto best = bestLabellingByEnumeration(rows, vocabulary);
    // If the best labelling were "a" or empty, the cases below could not tell a limited search
    // from a full one.
    ASSERT_NE(best.find_first_of("bc"), std::string::npos) << best;
    struct Case {
        int tokenCandidates;
        int beamWidth;
        int blankId;
        std::string expected;
    };
    const Case cases[] = {
        {1, 64, 0, "a"},   // only each frame's leader is tried
        {3, 64, 0, best},  // every non-blank id
        {50, 64, 0, best}, // more than there are: every non-blank id
        {0, 64, 0, ""},    // only blanks extend
        {3, 0, 0, ""},     // nothing kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tokenCandidates) + " candidates, beam " + std::to_string(c.beamWidth));
        EXPECT_EQ(search(rows, vocabulary, c.tokenCandidates, c.beamWidth, nullptr, 0, 0, c.blankId), c.expected);
    }

    // A blank id outside the row never contributes, and every id is a candidate.
    TokenVocabulary withZero = letters(3);
    // Id 0 needs a text here because, with the blank id outside the row, it is decoded like any
    // other token.
    withZero[0] = "z";
    const auto noBlank = logRows({{0.7, 0.1, 0.1, 0.1}, {0.1, 0.7, 0.1, 0.1}});
    // The limit of 4 admits all ids, 0 included. The path z,a has probability 0.7 × 0.7 = 0.49,
    // and ids below and above the row must behave alike.
    EXPECT_EQ(search(noBlank, withZero, 4, 16, nullptr, 0, 0, -1), "za");
    EXPECT_EQ(search(noBlank, withZero, 4, 16, nullptr, 0, 0, 9), "za");

    EXPECT_EQ(search({}, vocabulary, 3), "");
    EXPECT_EQ(search({{}, {}}, vocabulary, 3), "") << "a first row of no values";
}

TEST(CtcDecoding, ArraysDecodeThroughTheirStridesInFloat32OrFloat16) {
    const auto vocabulary = letters(4);
    // Values exactly representable in float16.
    const CtcLogProbRows rows{{-0.25f, -2.0f, -3.0f, -4.0f, -5.0f},  {-3.0f, -0.5f, -0.75f, -4.0f, -5.0f},
                              {-0.125f, -2.0f, -3.0f, -4.0f, -5.0f}, {-3.0f, -4.0f, -0.5f, -0.625f, -5.0f},
                              {-3.0f, -4.0f, -0.5f, -2.0f, -5.0f},   {-3.0f, -4.0f, -2.0f, -2.0f, -0.25f}};
    // The frame winners are 0,1,0,2,2,4: the blanks drop out, the two 2s merge, and "abd" remains.
    const auto greedy = ctcGreedyDecode(rows, vocabulary, 0);
    const auto beam = ctcBeamSearch(rows, vocabulary, nullptr, 4, 0, 0, 0, 4);
    ASSERT_EQ(greedy, "abd");

    // Two batch items, rows padded to 8 values: only the first item is read.
    std::vector<float> storage(2 * 6 * 8, 9.0f);
    for (std::size_t t = 0; t < rows.size(); ++t)
        for (std::size_t v = 0; v < 5; ++v) storage[t * 8 + v] = rows[t][v];
    // Element (0, t, v) lies at t × 8 + v. Treating the rows as packed five apart would read
    // offset 5 for the second frame, which is filler.
    const MLMultiArray padded(storage.data(), {2, 6, 5}, MLMultiArrayDataType::float32, {48, 8, 1}, {});
    for (const auto& array :
         {contiguousArray(rows, MLMultiArrayDataType::float32), contiguousArray(rows, MLMultiArrayDataType::float16), padded}) {
        SCOPED_TRACE(array.description());
        EXPECT_EQ(ctcGreedyDecode(array, vocabulary, 0), greedy);
        EXPECT_EQ(ctcBeamSearch(array, vocabulary, nullptr, 4, 0, 0, 0, 4), beam);
    }
}

TEST(CtcDecoding, InputThatCannotBeReadIsRefused) {
    const auto vocabulary = letters(3);
    // Checks the error case as well as the throw. A call that returns normally is recorded as a
    // failure, and an exception of another type is left to propagate to the test framework.
    const auto expectRefused = [](const std::function<void()>& call, CtcDecodingError::Case expected) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const CtcDecodingError& error) {
            EXPECT_EQ(error.errorCase(), expected) << error.what();
        }
    };
    const CtcLogProbRows ragged{{-1, -1, -1, -1}, {-1, -1}};
    expectRefused([&] { ctcGreedyDecode(ragged, vocabulary, 0); }, CtcDecodingError::Case::invalidLogProbs);
    expectRefused([&] { ctcBeamSearch(ragged, vocabulary, nullptr, 4, 0, 0, 0, 3); }, CtcDecodingError::Case::invalidLogProbs);
    // The rows are valid, so only the negative setting can cause the error. Zero is accepted for
    // both settings, as the degenerate cases above show.
    const CtcLogProbRows fine{{-1, -1, -1, -1}};
    expectRefused([&] { ctcBeamSearch(fine, vocabulary, nullptr, -1, 0, 0, 0, 3); }, CtcDecodingError::Case::invalidArgument);
    expectRefused([&] { ctcBeamSearch(fine, vocabulary, nullptr, 4, 0, 0, 0, -1); }, CtcDecodingError::Case::invalidArgument);

    // Each array breaks one requirement: three dimensions, a floating-point type, a non-empty
    // batch. The default-constructed array joins them in the loop.
    const MLMultiArray rank2({3, 4}, MLMultiArrayDataType::float32);
    const MLMultiArray integers({1, 3, 4}, MLMultiArrayDataType::int32);
    const MLMultiArray noBatch({0, 3, 4}, MLMultiArrayDataType::float32);
    for (const auto& array : {rank2, integers, noBatch, MLMultiArray()}) {
        expectRefused([&] { ctcGreedyDecode(array, vocabulary, 0); }, CtcDecodingError::Case::invalidLogProbs);
        expectRefused([&] { ctcBeamSearch(array, vocabulary, nullptr, 4, 0, 0, 0, 3); }, CtcDecodingError::Case::invalidLogProbs);
    }
}

TEST(CtcBeam, StoredDefaults) {
    const CtcBeam beam;
    EXPECT_FALSE(beam.prevWord.has_value());
    EXPECT_TRUE(beam.prefix.empty());
    EXPECT_TRUE(beam.wordPieces.empty());
    EXPECT_FALSE(beam.lastToken().has_value());
    // The acoustic scores of a fresh beam stand for probability zero, so it cannot compete until a
    // score is set.
    EXPECT_EQ(beam.totalAcoustic(), -inf);
    const CtcBeam started{{4, 2}, 0.0f, -inf, -1.5f, {}, std::nullopt};
    EXPECT_EQ(started.lastToken(), 2);
    // The total is the acoustic score, here 0, plus the language-model score of -1.5.
    EXPECT_FLOAT_EQ(started.total(), -1.5f);
}

} // namespace
} // namespace kelvane
