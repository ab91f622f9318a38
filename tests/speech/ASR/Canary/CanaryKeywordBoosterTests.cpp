/*
 * Runs the keyword booster over scripted CTC scores, so what is heard is fixed and the results
 * depend on the vocabulary, the transcript and the limits. The fixture writes a tokenizer file to
 * a temporary folder, and boosters built from it pair that tokenizer with a spotter that hears two
 * words at known times. Calls to boost are judged by the new text, the terms detected and the
 * terms applied. A detected term may already be in the text, replace a similar word, be inserted
 * by its time, or be left out.
 */
#include "speech/ASR/Canary/CanaryKeywordBooster.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.h"
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"

#include "VadTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kelvane;
using kelvane::testing::MessageLog;
namespace fs = std::filesystem;

namespace {

// Fifteen seconds of audio as 150 CTC frames of 100 ms: "kelvan" (▁kel van) at frames 10-11
// (1.0 s) and "zeds" (▁ z e d s) at frames 75-79 (7.5 s), blank elsewhere.
constexpr int frames = 150;
constexpr std::size_t audioSamples = 240000;

// Builds one row per frame with a single score of 20 and zeros elsewhere, so the best token of a
// frame is not in doubt. The spoken ids repeat kelvanIds and zedsIds in order; change one without
// the other and the terms are no longer heard.
std::vector<std::vector<float>> spokenScores() {
    std::vector<std::vector<float>> scores(frames, std::vector<float>(ctcfixture::classes, 0.0f));
    const std::pair<int, int> spoken[] = {{10, 30}, {11, 31}, {75, 1}, {76, 27}, {77, 6}, {78, 5}, {79, 20}};
    for (int t = 0; t < frames; ++t) scores[static_cast<std::size_t>(t)][ctcfixture::blankId] = 20.0f;
    for (const auto& [frame, token] : spoken) {
        // The blank has to give up its score here, or it would tie with the token at 20.
        scores[static_cast<std::size_t>(frame)][ctcfixture::blankId] = 0.0f;
        scores[static_cast<std::size_t>(frame)][static_cast<std::size_t>(token)] = 20.0f;
    }
    return scores;
}

// Without ids the booster tokenises the text itself. With ids, what is heard follows the ids and
// not the text, which lets the tests below give any spelling the sound of "kelvan".
CustomVocabularyTerm term(const std::string& text, std::optional<std::vector<std::int64_t>> ids) {
    return CustomVocabularyTerm(text, 10.0f, std::nullopt, std::nullopt, std::move(ids));
}

const std::vector<std::int64_t> kelvanIds{30, 31};
const std::vector<std::int64_t> zedsIds{1, 27, 6, 5, 20};
// Apart from token 1 at frame 75, none of these ids is spoken, so this term is not detected.
const std::vector<std::int64_t> quuxIds{1, 18, 22, 22, 25};

class CanaryBoosterTest : public ::testing::Test {
protected:
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a booster loads it.
    CanaryBoosterTest() { std::ofstream(fs::path(dir.path()) / "tokenizer.json") << ctcfixture::tokenizerJson(); }
    // Takes the maximum similarity before the minimum, the reverse of the constructor it calls, so
    // a test can change the maximum alone. A word is replaced when its similarity lies in
    // [minSimilarity, maxSimilarity).
    CanaryKeywordBooster booster(bool insertOnMiss, float maxSimilarity = 0.75f, float minSimilarity = 0.5f) const {
        return CanaryKeywordBooster(CtcKeywordSpotter(ctcfixture::scriptedModels(spokenScores()), ctcfixture::blankId),
                                    CtcTokenizer(BpeTokenizer::load(fs::path(dir.path()))), -5.0f, minSimilarity, maxSimilarity,
                                    insertOnMiss, -5.0f);
    }
    static CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms) {
        return CustomVocabularyContext(std::move(terms), 3.0f, -5.0f, 0.5f, 0.5f, 2);
    }
    tolvek::testing::TempDir dir;
};

} // namespace

// Punctuation is removed, not turned into a space, so "«Kelvan»—ok" becomes one word. Spaces stay
// as they are, and a decomposed accent stays decomposed: composing is not part of normalize.
TEST(CanaryBoosterNormalize, LowerCasesAndDropsPunctuationClusters) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hello, World!", "hello world"}, {"¿Qué?", "qué"},   {"don't", "dont"}, {"«Kelvan»—ok", "kelvanok"},
        {"e\u0301clair", "e\u0301clair"}, {"  A  ", "  a  "}, {"3.5%", "35"},
    };
    for (const auto& [text, normalized] : cases) EXPECT_EQ(CanaryKeywordBooster::normalize(text), normalized) << text;
}

// Similarity compares characters: "zaas" agrees with "zeds" in 2 of 4, exactly the minimum of 0.5,
// and is replaced. "zads" agrees in 3 of 4, exactly the maximum of 0.75, and is not; the term is
// then inserted if insertOnMiss is set and otherwise just reported as detected.
TEST_F(CanaryBoosterTest, SpotsReplacesAndInsertsTerms) {
    struct Case {
        const char* what;
        std::string transcript;
        std::vector<CustomVocabularyTerm> terms;
        bool insertOnMiss;
        float maxSimilarity;
        // Once a term is spotted the text is rebuilt from its words, so runs of spaces collapse
        // and outer spaces go, even if no term is applied. A replaced word takes its punctuation
        // with it: "kelvin," becomes "kelvan".
        std::string text;
        // Detected lists the terms heard, also those already in the text; applied lists those
        // written into it. Both keep the vocabulary's spelling, and of two terms that differ only
        // in case the first one given stays.
        std::vector<std::string> detected, applied;
    };
    // The insertion index is the start time's share of the words, rounded: 7.5 s of 15 s over 5
    // words is 2.5 and lands at index 3, after "c". Two-word terms are handled before one-word
    // terms, so "kelvin zaas" is replaced as a pair (8 of 11 characters agree); "zeds" is then
    // already in the text and is detected but not applied.
    const Case cases[] = {
        {"nothing spotted: the text comes back as given",
         "  we  love kelvin ",
         {term("quux", quuxIds)},
         true,
         0.97f,
         "  we  love kelvin ",
         {},
         {}},
        {"already in the text, inside a longer word",
         "the  Kelvane app ",
         {term("kelvan", kelvanIds)},
         true,
         0.97f,
         "the Kelvane app",
         {"kelvan"},
         {}},
        {"replaced by the most similar word",
         "we love kelvin, today",
         {term("kelvan", kelvanIds)},
         false,
         0.97f,
         "we love kelvan today",
         {"kelvan"},
         {"kelvan"}},
        {"a term without CTC ids is tokenised",
         "we love kelvin today",
         {term("kelvan", std::nullopt)},
         false,
         0.97f,
         "we love kelvan today",
         {"kelvan"},
         {"kelvan"}},
        {"similarity exactly the minimum is replaced",
         "one two zaas four five",
         {term("zeds", zedsIds)},
         false,
         0.75f,
         "one two zeds four five",
         {"zeds"},
         {"zeds"}},
        {"similarity exactly the maximum is inserted by time instead",
         "one two zads four five",
         {term("zeds", zedsIds)},
         true,
         0.75f,
         "one two zads zeds four five",
         {"zeds"},
         {"zeds"}},
        {"no insertion unless asked",
         "one two zads four five",
         {term("zeds", zedsIds)},
         false,
         0.75f,
         "one two zads four five",
         {"zeds"},
         {}},
        {"nothing is inserted into an empty transcript", "", {term("zeds", zedsIds)}, true, 0.75f, "", {"zeds"}, {}},
        {"terms differing in case share one entry",
         "we love kelvin",
         {term("Kelvan", kelvanIds), term("kelvan", kelvanIds)},
         false,
         0.97f,
         "we love Kelvan",
         {"Kelvan"},
         {"Kelvan"}},
        {"two-word terms go first",
         "kelvin zaas x",
         {term("zeds", zedsIds), term("kelvan zeds", std::vector<std::int64_t>{30, 31, 1, 27, 6, 5, 20})},
         false,
         0.97f,
         "kelvan zeds x",
         {"kelvan zeds", "zeds"},
         {"kelvan zeds"}},
        {"terms of no words are neither spotted nor written",
         "we  love kelvin ",
         {term("   ", kelvanIds), term("  ", zedsIds)},
         true,
         0.75f,
         "we  love kelvin ",
         {},
         {}},
        {"terms of other white space alone are neither spotted nor written",
         "we love music",
         {term("\t", kelvanIds), term("\u00a0", zedsIds), term("\u3000\n", quuxIds), term("\u2028 \r", kelvanIds)},
         true,
         0.75f,
         "we love music",
         {},
         {}},
        {"a term's words are split at any white space",
         "kelvin zaas x",
         {term("zeds", zedsIds), term("kelvan\u00a0zeds", std::vector<std::int64_t>{30, 31, 1, 27, 6, 5, 20})},
         false,
         0.97f,
         "kelvan zeds x",
         {"kelvan\u00a0zeds", "zeds"},
         {"kelvan\u00a0zeds"}},
        {"inserted at the start time's word: 7.5 s of 15 s in 5 words",
         "a b c d e",
         {term("zeds", zedsIds)},
         true,
         0.75f,
         "a b c zeds d e",
         {"zeds"},
         {"zeds"}},
    };
    const std::vector<float> audio(audioSamples, 0.0f);
    for (const Case& c : cases) {
        MessageLog log;
        const auto result = booster(c.insertOnMiss, c.maxSimilarity).boost(c.transcript, audio, vocabulary(c.terms));
        EXPECT_EQ(result.text, c.text) << c.what;
        EXPECT_EQ(result.detected, c.detected) << c.what;
        EXPECT_EQ(result.applied, c.applied) << c.what;
        // Counts only: no word of the transcript or the vocabulary reaches the log.
        for (const std::string& line : log.lines()) {
            for (const char* word : {"kelvan", "zeds", "kelvin", "zads", "zaas", "quux"})
                EXPECT_EQ(line.find(word), std::string::npos) << line;
        }
    }
}

TEST_F(CanaryBoosterTest, ReplacementStopsBelowTheMaximumSimilarity) {
    const std::vector<float> audio(audioSamples, 0.0f);
    // "kelvin" is 5/6 like "kelvan": replaced below a maximum of 0.97, left alone (and
    // inserted) at a maximum of 0.8.
    EXPECT_EQ(booster(false, 0.97f).boost("we love kelvin", audio, vocabulary({term("kelvan", kelvanIds)})).text, "we love kelvan");
    // 1.0 s of 15 s over 3 words is 0.2, which rounds to index 0, so the term goes in front.
    EXPECT_EQ(booster(true, 0.8f).boost("we love kelvin", audio, vocabulary({term("kelvan", kelvanIds)})).text,
              "kelvan we love kelvin");
}

TEST_F(CanaryBoosterTest, TermsWrittenWithOtherWhiteSpaceAreComparedAsTheirWords) {
    const std::vector<float> audio(audioSamples, 0.0f);
    // The ids of both words joined: the spotter has to hear "kelvan" at 1.0 s and "zeds" at 7.5 s
    // as one term.
    const std::vector<std::int64_t> kelvanZedsIds{30, 31, 1, 27, 6, 5, 20};
    // Already in the text as words: never written a second time, whatever stands between them.
    for (const std::string text : {"kelvan\u00a0zeds", "kelvan\tzeds", "kelvan\u3000zeds", "kelvan  zeds", " kelvan zeds ",
                                   "KELVAN\u2003Zeds", "kelvan\u00a0\u00a0zeds\u3000"}) {
        // Insertion is on, so a term wrongly judged absent would show up as extra text.
        const auto result = booster(true).boost("we love kelvan zeds today", audio, vocabulary({term(text, kelvanZedsIds)}));
        EXPECT_EQ(result.text, "we love kelvan zeds today") << text;
        EXPECT_EQ(result.detected, std::vector<std::string>{text}) << text;
        EXPECT_TRUE(result.applied.empty()) << text;
    }
    // Compared as words: "kelvin zeds" is 10/11 like "kelvan zeds", inside [0.85, 0.97); the
    // raw text with its wider space is not.
    for (const std::string text : {"kelvan\u3000zeds", "kelvan\t\tzeds", "kelvan \u00a0 zeds"}) {
        // The raised minimum tells the two comparisons apart: raw text with U+3000 differs from
        // "kelvin zeds" in two of 11 characters, so 9/11, about 0.82, would fall below 0.85 and
        // nothing would be replaced.
        const auto result =
            booster(false, 0.97f, 0.85f).boost("we love kelvin zeds today", audio, vocabulary({term(text, kelvanZedsIds)}));
        EXPECT_EQ(result.text, "we love kelvan zeds today") << text;
        EXPECT_EQ(result.applied, std::vector<std::string>{text}) << text;
    }
}

TEST_F(CanaryBoosterTest, TermsWithoutAVisibleLetterOrDigitAreNoTerms) {
    const std::vector<float> audio(audioSamples, 0.0f);
    // Invisible characters that are no white space, alone, repeated or mixed; each spotted
    // where "kelvan" is spoken if it were a term.
    const std::string invisible[] = {
        "\uFEFF\uFEFF", "\u200B",       "\u2060\u2060\u2060", "\u180E", "\u00AD", "\u3164",     "\uFFA0",        "\u2800\u2800",
        "\x1C",         "\x1D\x1E\x1F", "\u115F\u1160",       "\u034F", "\uFE0F", "\U000E0020", "\u200B \u00AD", "\uFEFF\t\u2060",
        "--",           "\u200D",
    };
    for (const std::string& text : invisible) {
        const auto result = booster(true).boost("we love music", audio, vocabulary({term(text, kelvanIds)}));
        EXPECT_EQ(result.text, "we love music") << ::testing::PrintToString(text);
        EXPECT_TRUE(result.detected.empty()) << ::testing::PrintToString(text);
        EXPECT_TRUE(result.applied.empty()) << ::testing::PrintToString(text);
    }
    // A visible letter or digit among them makes a term.
    for (const std::string text : {"\uFEFFkelvan", "kelvan\u200B", "\u3164k"}) {
        const auto result = booster(true).boost("we love music", audio, vocabulary({term(text, kelvanIds)}));
        EXPECT_EQ(result.detected, std::vector<std::string>{text}) << ::testing::PrintToString(text);
        EXPECT_EQ(result.applied, std::vector<std::string>{text}) << ::testing::PrintToString(text);
    }
}

// Two of the spellings write ä as a letter plus U+0308, one of them in capitals, so matching has
// to compose marks and ignore case before it compares.
TEST_F(CanaryBoosterTest, AccentsWrittenDecomposedAreTheSameText) {
    const std::vector<float> audio(audioSamples, 0.0f);
    // Already in the (precomposed) transcript, however the term writes its accent.
    for (const std::string text : {"kelva\u0308n", "KELVA\u0308N", "kelv\u00e4n"}) {
        const auto result = booster(true).boost("we love kelv\u00e4n today", audio, vocabulary({term(text, kelvanIds)}));
        EXPECT_EQ(result.text, "we love kelv\u00e4n today") << text;
        EXPECT_EQ(result.detected, std::vector<std::string>{text}) << text;
        EXPECT_TRUE(result.applied.empty()) << text;
    }
    // Two spellings of one term are one term: the first spotted stays.
    const auto result =
        booster(false).boost("we love music", audio, vocabulary({term("kelv\u00e4n", kelvanIds), term("kelva\u0308n", kelvanIds)}));
    EXPECT_EQ(result.detected, std::vector<std::string>{"kelv\u00e4n"});
}
