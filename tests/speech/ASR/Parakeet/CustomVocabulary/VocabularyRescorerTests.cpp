/*
 * Takes the vocabulary rescorer apart and tests each stage on hand-made data: boost weights, words
 * built from tokens, text similarity, the search for candidates, the CTC comparison and the choice
 * between overlapping replacements. Later tests run whole passes, where a candidate must first be
 * close enough in spelling or be spotted in the audio, and then beat the written words in the CTC
 * matrix. The matrices hold just two values, 0 and -100, so each outcome can be worked out by
 * hand. Spans are word indices, and ranges are half open.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/speech/ASR/Parakeet/CustomVocabulary/RescorerTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvane {
namespace {

using namespace rescorertest;
using R = VocabularyRescorer;
using testing::EnvironmentScope;

// ---- Configuration ----

TEST(RescorerConfig, AdaptiveBoostByTokenCount) {
    // The factor rises above 1 past the reference count of 3 tokens: 1 + 0.3 * log2(tokens / 3),
    // so 6 tokens give 1.3 and 12 give 1.6. Below the pivot it shrinks to (tokens / pivot) ^
    // exponent: with pivot 4 and exponent 2, 2 tokens give 0.25.
    struct Case {
        bool adaptive;
        std::int64_t pivot;
        float exponent;
        std::int64_t tokens;
        float factor;
    };
    // A pivot of 1 leaves short terms at 1.0, since no count lies below it. A count of 0 is
    // treated as 1, and with adaptation off the factor is 1 even at 12 tokens.
    const Case cases[] = {
        {true, 1, 2.0f, 1, 1.0f},    {true, 1, 2.0f, 2, 1.0f},    {true, 1, 2.0f, 3, 1.0f},
        {true, 1, 2.0f, 6, 1.3f},    {true, 1, 2.0f, 12, 1.6f},   {true, 4, 2.0f, 1, 0.0625f},
        {true, 4, 2.0f, 2, 0.25f},   {true, 4, 2.0f, 3, 0.5625f}, {true, 4, 2.0f, 4, 1.0f + 0.3f * std::log2(4.0f / 3.0f)},
        {true, 4, 2.0f, 0, 0.0625f}, {false, 4, 2.0f, 12, 1.0f},
    };
    for (const auto& c : cases) {
        R::Config config;
        config.useAdaptiveThresholds = c.adaptive;
        config.shortTermCbwTaperPivot = c.pivot;
        config.shortTermCbwTaperExponent = c.exponent;
        // The base weight is 2 and not 1, so the test also shows that the factor multiplies it.
        EXPECT_NEAR(config.adaptiveCbw(2.0f, c.tokens), 2.0f * c.factor, 1e-5) << "pivot " << c.pivot << ", " << c.tokens << " tokens";
    }
}

TEST(RescorerConfig, EnvironmentValuesAndRescueSpellings) {
    // Off words work in either case; an unset, empty or unknown value leaves the rescue on, so a
    // typing error does not switch it off.
    const struct {
        const char* value;
        bool enabled;
    } spellings[] = {{nullptr, true}, {"OFF", false},  {"off", false}, {"0", false},
                     {"No", false},   {"maybe", true}, {"on", true},   {"", true}};
    for (const auto& s : spellings) {
        EnvironmentScope rescue("KELV_SPOTTER_RESCUE", s.value);
        EXPECT_EQ(R::Config::fromEnvironment().spotterRescueEnabled, s.enabled) << (s.value ? s.value : "unset");
    }
    // The last value, "x", is not a number and falls back to the default of 0. The settings
    // without a variable here keep their defaults.
    EnvironmentScope pivot("KELV_CBW_TAPER_PIVOT", "4");
    EnvironmentScope exponent("KELV_CBW_TAPER_EXP", "1.5");
    EnvironmentScope single("KELV_SPOTTER_MIN_SIM", "0.25");
    EnvironmentScope multi("KELV_SPOTTER_MIN_SIM_MULTI", "x");
    const auto config = R::Config::fromEnvironment();
    EXPECT_TRUE(config.useAdaptiveThresholds);
    EXPECT_EQ(config.referenceTokenCount, 3);
    EXPECT_EQ(config.shortTermCbwTaperPivot, 4);
    EXPECT_FLOAT_EQ(config.shortTermCbwTaperExponent, 1.5f);
    EXPECT_FLOAT_EQ(config.spotterRescueMinSimilarity, 0.25f);
    EXPECT_FLOAT_EQ(config.spotterRescueMultiWordMinSimilarity, 0.0f);
    // Read once: the default does not follow the environment afterwards.
    EXPECT_EQ(&R::Config::defaultConfig(), &R::Config::defaultConfig());
    // Copied before the variable changes. defaultConfig() returns the same object each time, so
    // comparing two references would prove nothing.
    const auto first = R::Config::defaultConfig();
    EnvironmentScope later("KELV_CBW_TAPER_PIVOT", "9");
    EXPECT_EQ(R::Config::defaultConfig(), first);
}

// ---- Word timings ----

TEST(RescorerWords, WordsFromTokens) {
    // Token i lasts from i to i + 0.5, so a word's times show which tokens it was built from: 0 to
    // 1.5 means tokens 0 and 1.
    const auto tokens = [](std::vector<std::string> texts) {
        std::vector<TokenTiming> list;
        for (std::size_t i = 0; i < texts.size(); ++i) list.push_back({texts[i], 0, double(i), double(i) + 0.5, 1});
        return list;
    };
    using W = R::WordTiming;
    using T = R::TokenRange;
    // Blank, pad and empty tokens add no text. One lying inside a word breaks the run of tokens,
    // so "new", blank, "york" still gives "newyork" with its times but no token range. Punctuation
    // stays on the word, as in "york,".
    const struct {
        std::vector<std::string> tokens;
        std::vector<W> words;
    } cases[] = {
        {{"\u2581new", "york", "<blank>", "\u2581city"}, {W{"newyork", 0, 1.5, T{0, 2}}, W{"city", 3, 3.5, T{3, 4}}}},
        {{"\u2581new", "<blank>", "york"}, {W{"newyork", 0, 2.5, std::nullopt}}},
        {{" new", "<pad>", "", " york,"}, {W{"new", 0, 0.5, T{0, 1}}, W{"york,", 3, 3.5, T{3, 4}}}},
        // Marks with nothing after them open words that stay empty; the next piece opens its own.
        {{"ab", "\u2581", " ", "cd"}, {W{"ab", 0, 0.5, T{0, 1}}, W{"cd", 3, 3.5, T{3, 4}}}},
        {{"<blank>", "<pad>"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(R::buildWordTimings(tokens(c.tokens)), c.words) << c.tokens.front();
}

// ---- Candidate evaluation ----

class RescorerEvaluation : public ::testing::Test {
protected:
    // `tokenizer` is loaded from `folder`, so the two must stay in this order.
    TokenizerFolder folder;
    CtcTokenizer tokenizer = folder.tokenizer();

    // The tokenizer is optional so that a test can build a rescorer without one.
    R rescorer(std::vector<CustomVocabularyTerm> terms, std::optional<CtcTokenizer> withTokenizer, R::Config config = {}) const {
        return R(modelessSpotter(), vocabularyOf(std::move(terms)), config, std::move(withTokenizer));
    }
    // At 0.08 s per frame the span's times, 0.08 and 0.8, are frames 1 and 10, which cover the
    // four tokens of "zen" planted from frame 2. A longer span changes the word indices but not
    // the times.
    R::CTCMatchCandidate candidate(const std::string& phrase, const std::string& termText, std::int64_t span = 1) const {
        R::CTCMatchCandidate c;
        c.originalPhrase = phrase;
        c.vocabTerm = termText;
        c.vocabTokens = tokenizer.encode(termText);
        c.spanLength = span;
        for (std::int64_t i = 0; i < span; ++i) c.spanIndices.push_back(i);
        c.spanStartTime = 0.08;
        c.spanEndTime = 0.8;
        return c;
    }
};

TEST_F(RescorerEvaluation, VerdictsAndReasons) {
    // Blank frames surround the planted word, so the score of "zen" is exactly 0 and the reasons
    // can be compared as full strings.
    CtcLogProbMatrix matrix = silence(20);
    plant(matrix, 2, tokenizer.encode("zen"));
    // With adaptation on, the four tokens of "zen" would scale the boost by about 1.12 and the
    // printed 1.00 would no longer hold.
    R::Config flat;
    flat.useAdaptiveThresholds = false;
    const auto r = rescorer({}, tokenizer, flat);

    // The same tokens on both sides: a boost of 0 ties, and a tie keeps the words.
    const auto tie = r.evaluateCTCMatch(candidate("zen", "zen"), matrix, frameDuration, 0.0f, 0.5);
    EXPECT_FALSE(tie.shouldReplace);
    EXPECT_TRUE(tie.comparisonWasPerformed);
    EXPECT_EQ(tie.reason, "CTC-vs-CTC: 'zen'=0.00 <= 'zen'=0.00");
    // Any boost above 0 breaks the tie, because the boost goes to the vocabulary side alone.
    const auto boosted = r.evaluateCTCMatch(candidate("zen", "zen"), matrix, frameDuration, 1.0f, 0.5);
    EXPECT_TRUE(boosted.shouldReplace);
    EXPECT_EQ(boosted.reason, "CTC-vs-CTC: 'zen'=1.00 > 'zen'=0.00");
    EXPECT_EQ(boosted.effectiveBoost, 1.0f);

    // Two words, capitalised and with a comma: the term takes the capital, not the comma.
    const auto multi = r.evaluateCTCMatch(candidate("Zen tricks,", "zen", 2), matrix, frameDuration, 3.0f, 0.5);
    // The reason is compared only up to the first score, as the rest depends on how "tricks"
    // scores in the frames.
    EXPECT_EQ(multi.replacement, "Zen");
    EXPECT_EQ(multi.reason.rfind("CTC-vs-CTC (multi-word): 'zen'=", 0), 0u) << multi.reason;

    // Without a tokenizer the written words cannot be turned into ids, so nothing is compared. The
    // score fields then hold 0 and minus infinity, which are no measurements;
    // comparisonWasPerformed has to be read before them.
    const auto none = rescorer({}, std::nullopt).evaluateCTCMatch(candidate("zen", "zen"), matrix, frameDuration, 1.0f, 0.5);
    EXPECT_FALSE(none.shouldReplace);
    EXPECT_FALSE(none.comparisonWasPerformed);
    EXPECT_EQ(none.reason, "No tokenizer available");
    EXPECT_EQ(none.rawVocabularyCTCScore, 0.0f);
    EXPECT_EQ(none.originalScore, -std::numeric_limits<float>::infinity());
}

TEST_F(RescorerEvaluation, TimesThatNameNoFrameGiveNoCandidate) {
    const CtcLogProbMatrix matrix = silence(20);
    const auto r = rescorer({}, tokenizer);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A frame duration that is zero, negative or not finite cannot turn a time into a frame, nor
    // can a start or end that is not finite. Casting such a quotient to an integer would be
    // undefined in C++.
    const struct {
        double frameDuration, start, end;
    } cases[] = {{0, 0.1, 0.5},    {-0.08, 0.1, 0.5}, {nan, 0.1, 0.5},  {inf, 0.1, 0.5},
                 {0.08, nan, 0.5}, {0.08, 0.1, inf},  {0.08, -inf, 0.5}};
    for (const auto& c : cases) {
        auto cand = candidate("zen", "zen");
        cand.spanStartTime = c.start;
        cand.spanEndTime = c.end;
        // The boost of 10 would win if a comparison took place, so a refusal here comes from the
        // times.
        const auto result = r.evaluateCTCMatch(cand, matrix, c.frameDuration, 10.0f, 0.5);
        EXPECT_FALSE(result.shouldReplace) << c.frameDuration << " " << c.start << " " << c.end;
        EXPECT_FALSE(result.comparisonWasPerformed);
    }
    // Finite but far-off times stay inside the matrix instead of overflowing a frame number.
    auto far = candidate("zen", "zen");
    // Dividing 1e300 by 1e-300 overflows to infinity even though both are finite. The bounds
    // therefore have to be clamped to the 20 frames before they become integers.
    far.spanStartTime = -1e300;
    far.spanEndTime = 1e300;
    EXPECT_TRUE(r.evaluateCTCMatch(far, matrix, 1e-300, 10.0f, 1e300).comparisonWasPerformed);
}

TEST(RescorerRules, CapitalisationLengthRatioAndStopWords) {
    // The first letter of the original decides, and only the first letter of the replacement is
    // raised. So "ZEN" gives "Zentrix" and not all capitals, and inner capitals as in "ZenTrix"
    // are kept. The accented case shows that a letter is a character here and not a byte.
    const struct {
        std::string original, replacement, expected;
    } capitals[] = {{"Zen", "zentrix", "Zentrix"}, {"zen", "zentrix", "zentrix"}, {"Zen", "ZenTrix", "ZenTrix"},
                    {"Zen", "9lives", "9lives"},   {"", "zentrix", "zentrix"},    {"Élan", "éclair", "Éclair"},
                    {"ZEN", "zentrix", "Zentrix"}};
    for (const auto& c : capitals) EXPECT_EQ(R::preserveCapitalization(c.original, c.replacement), c.expected) << c.original;

    // A word much shorter than the term needs a higher similarity. Against the four letters of
    // "wxyz", "ab" (ratio 0.5) lifts the limit to 0.8, while "abc" (0.75) leaves it at 0.5.
    const struct {
        std::string word;
        float expected;
    } ratios[] = {{"abc", 0.5f}, {"ab", 0.8f}, {"abcde", 0.5f}, {"abcd", 0.5f}, {"a", 0.8f}};
    for (const auto& c : ratios) EXPECT_FLOAT_EQ(R::checkLengthRatioRules(c.word, "wxyz", 0.5f), c.expected) << c.word;
    // The rule raises a limit and does not lower one, so 0.9 stays. Four letters against ten is a
    // ratio of 0.4 and lifts 0.5 to 0.8.
    EXPECT_FLOAT_EQ(R::checkLengthRatioRules("ab", "wxyz", 0.9f), 0.9f);
    EXPECT_FLOAT_EQ(R::checkLengthRatioRules("abcd", "abcdefghij", 0.5f), 0.8f);

    // The sizes are fixed so that a word lost or added by mistake shows up. The multi-word list
    // must remain a subset of the full one.
    EXPECT_EQ(R::stopwords().size(), 122u);
    EXPECT_EQ(R::multiWordStopwords().size(), 83u);
    for (const auto& word : R::multiWordStopwords()) EXPECT_TRUE(R::stopwords().contains(word)) << word;
    for (const char* word : {"go", "thought", "just", "last"}) EXPECT_FALSE(R::multiWordStopwords().contains(word)) << word;
    // A single stop word is skipped outright. Within a longer span a stop word such as "in" raises
    // the limit to 0.85, so a near match on the other word is not enough.
    EXPECT_TRUE(R::checkStopwordRules("the", 1, {"the"}, 0.5f).shouldSkip);
    EXPECT_FALSE(R::checkStopwordRules("zen", 1, {"zen"}, 0.5f).shouldSkip);
    EXPECT_FLOAT_EQ(R::checkStopwordRules("in", 2, {"in", "zen"}, 0.5f).adjustedMinSimilarity, 0.85f);
    EXPECT_FLOAT_EQ(R::checkStopwordRules("went", 2, {"went", "zen"}, 0.5f).adjustedMinSimilarity, 0.5f);
}

// ---- Text helpers ----

TEST(RescorerText, SimilarityAndNormalForms) {
    // Similarity is 1 minus the edit distance over the longer length. "zentricks" needs three
    // edits to become "zentrix" (c to x, then k and s removed), hence 1 - 3/9. Case and the way an
    // accent is written do not count, and two empty texts are equal.
    const struct {
        std::string a, b;
        float expected;
    } similarities[] = {{"", "", 1.0f},
                        {"Zen", "zEN", 1.0f},
                        {"abcd", "abce", 0.75f},
                        {"abc", "", 0.0f},
                        {"caf\u00e9", "cafe\u0301", 1.0f},
                        {"zentricks", "zentrix", 1.0f - 3.0f / 9.0f},
                        {"kitten", "sitting", 1.0f - 3.0f / 7.0f}};
    for (const auto& c : similarities) EXPECT_FLOAT_EQ(R::stringSimilarity(c.a, c.b), c.expected) << c.a << " / " << c.b;

    // Dropped punctuation leaves no space, so "U.S.A." becomes "usa". Apostrophes and hyphens
    // stay, runs of white space shrink to one space, and the ends are trimmed.
    const struct {
        std::string text, expected;
    } normal[] = {{"Hello,  World!", "hello world"},
                  {"U.S.A.", "usa"},
                  {"rock'n'roll - x", "rock'n'roll - x"},
                  {" \ttab\r\nx ", "tab x"},
                  {"\u00C9LAN", "\u00e9lan"},
                  {"...", ""},
                  // Decomposed accents come out composed, as the transcript's words are written.
                  {"Cafe\u0301", "caf\u00e9"},
                  {"E\u0301.\u0301", "\u00e9\u0301"}};
    for (const auto& c : normal) EXPECT_EQ(R::normalizeForSimilarity(c.text), c.expected) << c.text;

    using F = R::NormalizedForm;
    // The term's own form comes first, without an alias. "new york!" normalises to that form and
    // is dropped, the empty alias is skipped, and "nyc" repeats "NYC", whose first spelling is
    // kept. The number is the count of words in the form.
    EXPECT_EQ(R::normalizedForms("New York", {"new york!", "NYC", "", "nyc"}),
              (std::vector<F>{{"new york", 2, std::nullopt}, {"nyc", 1, "NYC"}}));
    EXPECT_EQ(R::normalizedForms("Caf\u00e9", {"cafe\u0301", "cafe"}),
              (std::vector<F>{{"caf\u00e9", 1, std::nullopt}, {"cafe", 1, "cafe"}}))
        << "an alias that differs only in how its accent is written is the term itself";
}

// Offsets are in bytes, so each curly quote takes three and the accented e takes two. In the first
// case the opening quote fills bytes 8 to 10, "zen" is 11 to 14, and the closing quote, comma and
// space put "ok" at 19.
TEST(RescorerText, WordAlignmentByteRanges) {
    using T = R::TokenRange;
    using O = std::optional<T>;
    // Text left over, a word left over or an empty word voids the whole alignment, because later
    // words could then be tied to the wrong place. "wow!" is different: it loses its own range but
    // "yes" keeps 5 to 8.
    const struct {
        std::string text;
        std::vector<std::string> words;
        std::vector<O> ranges;
    } cases[] = {
        {"He said \u201czen\u201d, ok", {"He", "said", "\u201czen\u201d,", "ok"}, {T{0, 2}, T{3, 7}, T{11, 14}, T{19, 21}}},
        {"caf\u00e9 au", {"caf\u00e9", "au"}, {T{0, 5}, T{6, 8}}},
        {"  x-ray.  ", {"x-ray."}, {T{2, 7}}},
        {"one x two", {"one", "two"}, {O{}, O{}}},
        {"---", {"-", "-"}, {O{}, O{}}},
        {"wow! yes", {"wow!", "yes"}, {O{}, T{5, 8}}},
        {"a b", {"a", ""}, {O{}, O{}}},
        {"a b c", {"a", "b"}, {O{}, O{}}},
        {"$5 +", {"$5", "+"}, {T{0, 2}, T{3, 4}}},
    };
    for (const auto& c : cases) EXPECT_EQ(R::alignBaseWordsToUTF8Ranges(c.text, c.words), c.ranges) << c.text;
    EXPECT_TRUE(R::alignBaseWordsToUTF8Ranges("x", {}).empty());

    // A range that ends inside a character, runs backwards or goes past the end gives nothing
    // instead of broken UTF-8.
    EXPECT_EQ(R::substring("caf\u00e9", T{0, 5}), "caf\u00e9");
    EXPECT_EQ(R::substring("caf\u00e9", T{0, 4}), std::nullopt);
    EXPECT_EQ(R::substring("abc", T{2, 1}), std::nullopt);
    EXPECT_EQ(R::substring("abc", T{1, 9}), std::nullopt);
    // A combining accent belongs to the letter before it, so it cannot stand at an edge. Symbols
    // such as the euro sign can, which is in line with "$5" keeping its range above.
    EXPECT_FALSE(R::isSafeLexicalBoundary("!"));
    EXPECT_FALSE(R::isSafeLexicalBoundary("\u0301"));
    EXPECT_TRUE(R::isSafeLexicalBoundary("\u20ac"));
    EXPECT_TRUE(R::isSafeLexicalBoundary("_"));
}

// ---- Arbitration ----

R::PendingReplacement pending(std::int64_t id, float similarity, std::int64_t first, std::int64_t length) {
    // The similarity is set on both the replacement and its candidate so that the two agree. The
    // span covers `length` words from `first` on.
    R::PendingReplacement p;
    p.candidateID = id;
    p.similarity = similarity;
    p.candidate.similarity = similarity;
    p.candidate.spanLength = length;
    for (std::int64_t i = first; i < first + length; ++i) p.candidate.spanIndices.push_back(i);
    return p;
}

// Expects each accepted entry to have a candidate id, as those made by pending() do.
std::vector<std::int64_t> acceptedIds(const R::PendingReplacementArbitration& a) {
    std::vector<std::int64_t> ids;
    for (const auto& p : a.accepted) ids.push_back(*p.candidateID);
    return ids;
}

// The bucket numbers fit similarity times 20, rounded: 0.93 gives 18.6 and so 19, while 0.91 and
// 0.92 both land in 18. A higher bucket wins even with a longer span; inside one bucket the
// shorter span goes first. The spans here do not overlap, so the accepted list shows the order
// alone.
TEST(RescorerArbitration, OrderByBucketThenSpanThenSimilarity) {
    const struct {
        std::string label;
        std::vector<R::PendingReplacement> list;
        std::vector<std::int64_t> order;
    } cases[] = {
        {"buckets 19 and 18", {pending(0, 0.91f, 0, 1), pending(1, 0.93f, 3, 2)}, {1, 0}},
        {"one bucket: shorter span first", {pending(0, 0.92f, 0, 2), pending(1, 0.91f, 3, 1)}, {1, 0}},
        {"one bucket, equal spans: higher similarity", {pending(0, 0.91f, 0, 1), pending(1, 0.92f, 3, 1)}, {1, 0}},
        {"equal in every key: list order", {pending(0, 0.9f, 0, 1), pending(1, 0.9f, 3, 1)}, {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(acceptedIds(R::arbitratePendingReplacements(c.list, {})), c.order) << c.label;
}

TEST(RescorerArbitration, OverlapsAreSupersededAndReportedInTheEvidence) {
    // Word 3 is already replaced, which rules out candidate 2. Candidate 3 goes first with 0.99,
    // then candidate 1 takes word 1, and candidate 0 falls because its span (words 0 and 1) needs
    // that word too.
    const auto a = R::arbitratePendingReplacements(
        {pending(0, 0.8f, 0, 2), pending(1, 0.95f, 1, 1), pending(2, 0.7f, 3, 1), pending(3, 0.99f, 5, 1)}, {3});
    EXPECT_EQ(acceptedIds(a), (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(a.supersededCandidateIDs, (std::set<std::int64_t>{0, 2}));

    TokenizerFolder folder;
    const R r(modelessSpotter(), vocabularyOf({}), {}, folder.tokenizer());
    std::vector<R::ModifiedWord> words = {{"the", 0, 1}, {"zen", 1, 2}, {"tricks", 2, 3}, {"team", 3, 4}};
    // Both have similarity 0.7 and want word 2, so the span length has to decide.
    auto wide = pending(0, 0.7f, 1, 2);
    wide.result.replacement = "Zen\u202Etrix\u200D";
    wide.result.reason = "wide";
    auto narrow = pending(1, 0.7f, 2, 1);
    narrow.result.replacement = "tricks!";
    R::CandidateEvidenceCollector evidence;
    // Both records start as applied, so finalizeReplacements has to mark the loser itself.
    for (const auto id : {0, 1}) {
        R::CandidateEvidence e;
        e.candidateID = id;
        e.comparisonPassed = true;
        e.legacyOutcome = R::LegacyApplicationOutcome::applied;
        evidence.candidates.push_back(e);
    }
    // Output parameters: the call adds the word indices it used and the results it made.
    std::set<std::int64_t> replaced;
    std::vector<R::RescoringResult> results;
    const auto output = r.finalizeReplacements({wide, narrow}, words, replaced, results, &evidence);
    // The shorter span wins its bucket; the wider one would share word 2.
    EXPECT_EQ(output.text, "the zen tricks! team");
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, R::LegacyApplicationOutcome::supersededByOverlap);
    EXPECT_EQ(evidence.candidates[1].legacyOutcome, R::LegacyApplicationOutcome::applied);

    // Alone, the two-word span collapses into one word, and the term's format characters
    // (but not the joiner) are dropped on the way into the text.
    words = {{"the", 0, 1}, {"zen", 1, 2}, {"tricks", 2, 3}, {"team", 3, 4}};
    // The word list above is rebuilt and these are emptied because word 2 is still marked as
    // replaced from the first call, which would block the wide span.
    replaced.clear();
    results.clear();
    // The evidence collector is optional, so a null pointer is accepted.
    const auto collapsed = r.finalizeReplacements({wide}, words, replaced, results, nullptr);
    EXPECT_EQ(collapsed.text, "the Zentrix\u200D team");
    EXPECT_TRUE(collapsed.wasModified);
    // Both words of the span are marked, though they end up as one word in the text, so that a
    // later candidate cannot claim either.
    EXPECT_EQ(replaced, (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(collapsed.replacements[0].reason, "wide");
}

TEST(RescorerArbitration, EvidenceReasonsNeverPrintNonFiniteScores) {
    // The flags say whether a comparison took place and whether it passed. A reason that compares
    // no scores is returned as it is; one that does is replaced by a fixed sentence, so "-inf"
    // cannot reach the evidence.
    EXPECT_EQ(R::nonNumericComparisonReason("No tokenizer available", false, false), "No tokenizer available");
    EXPECT_EQ(R::nonNumericComparisonReason("x: 'a'=1.00 > 'b'=-inf", true, true),
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    EXPECT_EQ(R::nonNumericComparisonReason("x: 'a'=1.00 <= 'b'=-inf", true, false),
              "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
    // The text looks like a comparison but the flags say none took place, which gives a third
    // wording.
    EXPECT_EQ(R::nonNumericComparisonReason("x <= y", false, false),
              "CTC comparison unavailable: required finite score evidence was missing");
}

// ---- Passes ----

class RescorerPasses : public ::testing::Test {
protected:
    // `tokenizer` reads its file from `folder`, so the declaration order has to stay.
    TokenizerFolder folder;
    CtcTokenizer tokenizer = folder.tokenizer();

    // The candidates a term-centric pass evaluates, as "origin phrase first-last".
    std::vector<std::string> candidates(std::vector<CustomVocabularyTerm> terms, const std::vector<SpokenWord>& words,
                                        const CtcLogProbMatrix& matrix, R::Config config = {}) const {
        // The transcript is joined from the same words as the timings, so text and timings cannot
        // drift apart.
        const R r(modelessSpotter(), vocabularyOf(std::move(terms)), config, tokenizer);
        std::string transcript;
        for (const auto& w : words) transcript += (transcript.empty() ? "" : " ") + w.word;
        const auto out = r.ctcTokenEvaluateCandidates(transcript, timings(words), matrix, frameDuration, 4.5f, 0.5, 0.5f);
        std::vector<std::string> list;
        for (const auto& c : out.candidates) {
            // Ranges have an exclusive upper end; subtracting 1 makes "1-2" mean words 1 and 2.
            list.push_back(std::string(R::originName(c.origin)) + " " + c.basePhrase + " " + std::to_string(c.wordRange.lower) + "-" +
                           std::to_string(c.wordRange.upper - 1));
        }
        return list;
    }
    // Word i takes frames 2 + 4i to 4 + 4i, with one free frame before the next: word 0 has 2 to 4
    // and word 1 has 6 to 8.
    static std::vector<SpokenWord> spoken(const std::vector<std::string>& words) {
        std::vector<SpokenWord> list;
        for (std::size_t i = 0; i < words.size(); ++i) list.push_back({words[i], 2 + 4 * i, 4 + 4 * i});
        return list;
    }
};

TEST_F(RescorerPasses, MultiWordAndMergeRules) {
    // No term is heard in this matrix, which is fine because the list shows what is evaluated and
    // not what wins.
    const auto quiet = silence(60);
    using L = std::vector<std::string>;
    // The two "inzentrix" rows show the stop-word limit at work. "inzentruk" is two edits from the
    // nine-letter term, 0.78, which is below 0.85, so the merge with "in" is dropped. "imzentruk"
    // is three edits off, 0.67, but has no stop word and passes 0.55. "zentruk" alone scores 0.56
    // and passes in both rows.
    const struct {
        std::string label;
        std::vector<std::string> terms;
        std::vector<std::string> words;
        L expected;
    } cases[] = {
        {"two words merge into a term of 4+ characters",
         {"zentrix"},
         {"the", "zen", "tricks", "team"},
         {"termCentricSingleWord zen tricks 1-2"}},
        {"no merge for a term under 4 characters", {"kel"}, {"ke", "l"}, {}},
        {"a second word nearly the term blocks the merge",
         {"kelvanese"},
         {"kel", "kelvanesee"},
         {"termCentricSingleWord kelvanesee 1-1"}},
        {"three words merge into a term of 8+ characters",
         {"kelvanese"},
         {"kel", "van", "ese"},
         {"termCentricSingleWord kel van ese 0-2", "termCentricSingleWord van ese 1-2"}},
        {"the word already is the term", {"zentrix"}, {"zentrix", "team"}, {}},
        {"the word already is the term, written with a decomposed accent", {"zentri\u0301x"}, {"zentr\u00edx", "team"}, {}},
        {"a stop word alone is never a candidate", {"thee"}, {"the", "day"}, {}},
        {"a two-word form is tried on 2 and 3 words",
         {"new york"},
         {"new", "yor", "k"},
         {"termCentricMultiWord new yor 0-1", "termCentricMultiWord new yor k 0-2"}},
        {"a stop word in a merged span asks for 0.85", {"inzentrix"}, {"in", "zentruk"}, {"termCentricSingleWord zentruk 1-1"}},
        {"without the stop word 0.55 is enough",
         {"inzentrix"},
         {"im", "zentruk"},
         {"termCentricSingleWord im zentruk 0-1", "termCentricSingleWord zentruk 1-1"}},
        {"another term's exact form is not a candidate", {"zentrix", "zentrik"}, {"zentrik"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<CustomVocabularyTerm> terms;
        for (const auto& t : c.terms) terms.push_back(term(tokenizer, t));
        // The spotter could add candidates of its own, so it is off and the table shows the text
        // rules alone.
        R::Config noRescue;
        noRescue.spotterRescueEnabled = false;
        EXPECT_EQ(candidates(terms, spoken(c.words), quiet, noRescue), c.expected) << c.label;
    }
    // A form of five words gets no multi-word phase.
    EXPECT_EQ(candidates({term(tokenizer, "a b c d e")}, spoken({"a", "b", "c", "d", "f"}), quiet), L{});
    // An exact alias of the term is a candidate (similarity 1).
    EXPECT_EQ(candidates({term(tokenizer, "zentrix", std::vector<std::string>{"zen"})}, spoken({"zen"}), quiet),
              L{"termCentricSingleWord zen 0-0"});
}

// The spotter looks for a term's tokens in the audio whatever was written there. It runs in small
// vocabularies only, and the test walks across the limit, from 1 term to 10 and then 11.
TEST_F(RescorerPasses, SpotterRescueRunsForUpToTenTerms) {
    // "zentrix" heard where "world" was written: no text rule finds it, the spotter does.
    auto matrix = silence(60);
    // The eight tokens fill frames 6 to 13, the same frames as "world", so the hit maps to word 1.
    plant(matrix, 6, tokenizer.encode("zentrix"));
    const std::vector<SpokenWord> words = {{"hello", 1, 4}, {"world", 6, 13}};
    std::vector<CustomVocabularyTerm> terms = {term(tokenizer, "zentrix")};
    EXPECT_EQ(candidates(terms, words, matrix), (std::vector<std::string>{"spotterRescue world 1-1"}));
    // Nine fillers make ten terms, the largest size that still gets the rescue. None of them is
    // planted, so the count stays at one.
    for (const char* filler : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh", "iiii"})
        terms.push_back(term(tokenizer, filler));
    EXPECT_EQ(candidates(terms, words, matrix).size(), 1u);
    terms.push_back(term(tokenizer, "jjjj"));
    EXPECT_TRUE(candidates(terms, words, matrix).empty()) << "11 terms: no rescue";
    // Switching the rescue off removes the candidate, which proves that no text rule had found it.
    R::Config off;
    off.spotterRescueEnabled = false;
    EXPECT_TRUE(candidates({term(tokenizer, "zentrix")}, words, matrix, off).empty());
    // A floor above the span's similarity stops it.
    R::Config strict;
    // "world" and "zentrix" are six edits apart over seven letters, a similarity of 0.14. That
    // passes the default floor of 0 but not 0.9.
    strict.spotterRescueMinSimilarity = 0.9f;
    EXPECT_TRUE(candidates({term(tokenizer, "zentrix")}, words, matrix, strict).empty());
}

TEST(RescorerWordIndices, SpansAndTokenRanges) {
    using W = R::WordTiming;
    using T = R::TokenRange;
    // Word c has no token range, and tokens 3 to 4 separate b from d, so both ways of breaking a
    // joined range can be tried.
    const std::vector<W> words = {{"a", 0, 1, T{0, 1}}, {"b", 1, 2, T{1, 3}}, {"c", 2, 3, std::nullopt}, {"d", 5, 6, T{4, 5}}};
    using P = std::vector<std::int64_t>;
    // A span takes each word it overlaps. With no overlap the nearest word is used: 3.9 to 4.4 has
    // its middle at 4.15, which is 1.35 from d and 1.65 from c. An empty span or an empty word
    // list gives no index.
    EXPECT_EQ(R::wordIndices(words, 0.5, 1.5), (P{0, 1}));
    EXPECT_EQ(R::wordIndices(words, 3.9, 4.4), (P{3})) << "no overlap: the nearest midpoint";
    EXPECT_EQ(R::wordIndices(words, 3.5, 4.0), (P{2})) << "a tie goes to the first";
    EXPECT_EQ(R::wordIndices(words, 2, 2), P{});
    EXPECT_EQ(R::wordIndices({}, 0, 1), P{});
    // Words 0 and 1 have the adjoining ranges 0-1 and 1-3, which join to 0-3. A word without a
    // range, a gap between ranges, an empty list or an index past the end gives no range, so a
    // caller does not get tokens that belong to other words.
    EXPECT_EQ(R::tokenRange({0, 1}, words), (T{0, 3}));
    EXPECT_EQ(R::tokenRange({1, 2}, words), std::nullopt);
    EXPECT_EQ(R::tokenRange({0, 3}, words), std::nullopt);
    EXPECT_EQ(R::tokenRange({}, words), std::nullopt);
    EXPECT_EQ(R::tokenRange({9}, words), std::nullopt);
}

// The double space tells the two paths apart. Without a matrix or timings the transcript comes
// back untouched, with both spaces. When the pass runs, the text is rebuilt from the words with
// single spaces, yet wasModified stays false because no word was replaced.
TEST_F(RescorerPasses, MissingInputsGiveTheTranscriptUnchanged) {
    const R r(modelessSpotter(), vocabularyOf({term(tokenizer, "zentrix")}), {}, tokenizer);
    const auto words = timings(spoken({"the", "zen"}));
    EXPECT_EQ(r.ctcTokenRescore("the  zen", words, {}, frameDuration, 4.5f, 0.5, 0.5f).text, "the  zen");
    EXPECT_EQ(r.ctcTokenRescore("the  zen", {}, silence(10), frameDuration, 4.5f, 0.5, 0.5f).text, "the  zen");
    const auto rebuilt = r.ctcTokenRescore("the  zen", words, silence(10), frameDuration, 4.5f, 0.5, 0.5f);
    EXPECT_EQ(rebuilt.text, "the zen");
    EXPECT_FALSE(rebuilt.wasModified);
}

// ---- Candidate matching ----

TEST(RescorerCandidateMatching, ScanRules) {
    // The search alone is tested here, with no matrix: which terms come up for a word and the
    // words after it, and over how many words each match reaches.
    TokenizerFolder folder;
    const auto tokenizer = folder.tokenizer();
    // "strict" carries its own limit of 0.9; the other terms go by the limit passed to the search.
    const R r(modelessSpotter(),
              vocabularyOf({term(tokenizer, "zentrix"), term(tokenizer, "new york city"), term(tokenizer, "strict", {}, 0.9f),
                            term(tokenizer, "abcdef")}),
              {}, tokenizer);
    // Writes a match as "term/span". Matches come best first: for "knew york city hall" the
    // three-word span scores 0.93, four words 0.68 and two words 0.54, hence the order 3, 4, 2
    // below.
    const auto describe = [](const std::vector<R::CandidateMatch>& matches) {
        std::vector<std::string> list;
        for (const auto& m : matches) list.push_back(m.term.text() + "/" + std::to_string(m.spanLength));
        return list;
    };
    using L = std::vector<std::string>;
    // Glued with the next word it is the term: span 2 first, similarity 1.
    const auto glued = r.findCandidateTermsForWord("zen", {"trix"}, 0.5f, std::nullopt);
    // Asserted and not just expected, because front() on an empty vector is undefined.
    ASSERT_FALSE(glued.empty());
    EXPECT_EQ(describe(glued).front(), "zentrix/2");
    EXPECT_FLOAT_EQ(glued.front().similarity, 1.0f);
    // A three-word term against 2, 3 and 4 words; none without following words.
    EXPECT_EQ(describe(r.findCandidateTermsForWord("knew", {"york", "city", "hall"}, 0.5f, std::nullopt)),
              (L{"new york city/3", "new york city/4", "new york city/2"}));
    // The word "new" alone is not tried against a term of three words.
    EXPECT_EQ(describe(r.findCandidateTermsForWord("new", {}, 0.5f, std::nullopt)), L{});
    // The glued three-word variant needs 6 characters.
    EXPECT_EQ(describe(r.findCandidateTermsForWord("a", {"b", "cdef"}, 0.5f, std::nullopt)), (L{"abcdef/3"}));
    // "abcde" is one edit from "abcdef", a similarity of 0.83, so it is the length of five that
    // rules it out and not the limit of 0.5.
    EXPECT_EQ(describe(r.findCandidateTermsForWord("a", {"b", "cde"}, 0.5f, std::nullopt)), L{});
    // A term's own threshold of 0.9 rejects 0.83 whatever the argument.
    EXPECT_EQ(describe(r.findCandidateTermsForWord("strick", {}, 0.5f, std::nullopt)), L{});
    // An empty word gives no match even at a limit of 0, although the next word is a term.
    EXPECT_EQ(describe(r.findCandidateTermsForWord("", {"zentrix"}, 0.0f, std::nullopt)), L{});
}

// The tree path also scores its phrase queries ("zen trix") against one-word terms, which
// the scan path never does; the inputs here have no phrase within the threshold of a term.
TEST(RescorerCandidateMatching, TreeFindsWhatTheScanFinds) {
    TokenizerFolder folder;
    const auto tokenizer = folder.tokenizer();
    std::vector<CustomVocabularyTerm> terms;
    // Close relatives such as "orbit" and "orbital" or "zen" and "zenith" are included so that one
    // input can match several terms and the order is tested too.
    for (const char* t : {"zentrix", "kelvane", "tolvek", "zenith", "trix", "kelvin", "vanessa", "orbit", "orbital", "zen"}) {
        terms.push_back(term(tokenizer, t));
    }
    // The tree version starts as a copy, so the two differ in the search and in nothing else.
    R scan(modelessSpotter(), vocabularyOf(terms), {}, tokenizer);
    R tree = scan;
    tree.useBKTree = true;
    tree.bkTree = BKTree(terms);
    // Larger than the length of any term or input here, so the distance limit cuts nothing off and
    // the similarity limit decides on both paths.
    tree.bkTreeMaxDistance = 100;
    const struct {
        std::string word;
        std::vector<std::string> next;
        float threshold;
    } inputs[] = {{"zentrix", {}, 0.5f},       {"zentrik", {}, 0.6f},    {"kelvan", {}, 0.5f}, {"orbitl", {}, 0.7f},
                  {"kel", {"va", "ne"}, 0.8f}, {"tolvec", {"x"}, 0.75f}, {"vanesa", {}, 0.6f}, {"zenit", {}, 0.5f}};
    for (const auto& in : inputs) {
        const auto a = scan.findCandidateTermsForWord(in.word, in.next, in.threshold, 0.0f);
        const auto b = tree.findCandidateTermsForWord(in.word, in.next, in.threshold, 0.0f);
        // The sizes must agree before the loop indexes both lists. Comparing entry by entry also
        // requires the same order.
        ASSERT_EQ(a.size(), b.size()) << in.word;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].term.text(), b[i].term.text()) << in.word << " #" << i;
            EXPECT_FLOAT_EQ(a[i].similarity, b[i].similarity) << in.word << " #" << i;
            EXPECT_EQ(a[i].spanLength, b[i].spanLength) << in.word << " #" << i;
        }
        // Two empty lists would agree as well, so each input has to find something.
        EXPECT_FALSE(a.empty()) << in.word;
    }
}

// Runs the word-by-word pass from start to end: the search proposes "zentrix" for "zen" and the
// word after it, and the matrix then confirms it.
TEST_F(RescorerPasses, WordCentricPassUsesTheCandidateSearch) {
    auto matrix = silence(60);
    // Eight tokens from frame 5 on reach frame 12, exactly the frames of "zen" and "tricks"
    // together.
    plant(matrix, 5, tokenizer.encode("zentrix"));
    const std::vector<SpokenWord> words = {{"the", 1, 3}, {"zen", 5, 8}, {"tricks", 9, 12}, {"team", 14, 16}};
    R r(modelessSpotter(), vocabularyOf({term(tokenizer, "Zentrix")}), {}, tokenizer);
    // This flag selects the pass; no tree is assigned here, unlike in the test that compares tree
    // and scan.
    r.useBKTree = true;
    const auto out = r.ctcTokenRescore("the zen tricks team", timings(words), matrix, frameDuration, 4.5f, 0.5, 0.5f);
    EXPECT_EQ(out.text, "the Zentrix team");
    ASSERT_EQ(out.replacements.size(), 1u);
    // One replacement covers both words, so the original is reported as a phrase and "tricks" does
    // not stay behind in the text.
    EXPECT_EQ(out.replacements[0].originalWord, "zen tricks");
}

} // namespace
} // namespace kelvane
