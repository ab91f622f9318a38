/*
 * Runs whole vocabulary boosting sessions over scripted CTC models, from transcript, word timings
 * and audio to a rewritten text or to nothing. The scripted scores decide what was "heard", so one
 * transcript can be rewritten or left alone by swapping the matrix. Building a session loads the
 * tokenizer from the default models folder, so the fixture redirects the data folder and puts a
 * tokenizer there first. The remaining tests cover thresholds, configurations, log lines and
 * refused set-ups.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "tests/speech/ASR/Parakeet/CustomVocabulary/RescorerTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace rescorertest;

// Sessions over scripted CTC models whose encoder gives a fixed matrix, with XDG_DATA_HOME
// pointing at a temporary tree that holds the tokenizer in the models' default folder.
class BoostingSession : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so XDG_DATA_HOME already points at the
    // temporary tree when the default cache folder is worked out.
    BoostingSession() {
        vocabtest::writeFile(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json",
                             ctcfixture::tokenizerJson());
    }

    static constexpr std::size_t frames = ctcfixture::windowFrames;
    // One 15 s window: 188 frames.
    static constexpr double secondsPerFrame = double(ctcfixture::windowSamples) / frames / CtcKeywordSpotter::sampleRate;

    // Raw scores: the blank far ahead in every frame but those where a token is planted.
    static std::vector<std::vector<float>> scores(const std::vector<std::pair<std::size_t, std::vector<std::int64_t>>>& planted) {
        // These are scores before normalisation. A log-softmax over one 100 and zeros gives about
        // 0 for the winner and about -100 for the rest, the same picture as heard and unheard.
        std::vector<std::vector<float>> rows(frames, std::vector<float>(ctcfixture::classes, 0.0f));
        for (auto& row : rows) row[ctcfixture::blankId] = 100.0f;
        // Rows are indexed directly, so a planted word has to end within the window: first +
        // tokens.size() may not exceed `frames`.
        for (const auto& [first, tokens] : planted) {
            for (std::size_t k = 0; k < tokens.size(); ++k) {
                auto& row = rows[first + k];
                // Clears the blank's 100 first; otherwise the blank would tie with the token.
                std::fill(row.begin(), row.end(), 0.0f);
                row[static_cast<std::size_t>(tokens[k])] = 100.0f;
            }
        }
        return rows;
    }

    // "the zen tricks team" as spoken, and, when `zentrix`, "zentrix" heard over its middle words.
    std::vector<std::vector<float>> meeting(bool zentrix) const {
        // Encoding adds the word mark, so "zen" takes four frames (7 to 10), "tricks" seven (11 to
        // 17) and "zentrix" eight (7 to 14). Planted words must not run into each other, as a
        // later one overwrites the frames.
        const auto t = [&](const char* word) { return tokenizer.encode(word); };
        std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> planted = {{2, t("the")}, {19, t("team")}};
        if (zentrix) {
            planted.push_back({7, t("zentrix")});
        } else {
            planted.push_back({7, t("zen")});
            planted.push_back({11, t("tricks")});
        }
        return scores(planted);
    }

    // The frame ranges match what meeting(false) plants, word for word.
    const std::vector<SpokenWord> words = {{"the", 2, 5}, {"zen", 7, 10}, {"tricks", 11, 17}, {"team", 19, 23}};
    // The scripted encoder fixes the scores, so the sample value carries no meaning; the length is
    // one window.
    const std::vector<float> audio = std::vector<float>(ctcfixture::windowSamples, 0.1f);

    // Order matters from here on: `xdg` takes its path from `home`, and `tokenizer` is loaded from
    // `folder`.
    tolvek::testing::TempDir home;
    testing::EnvironmentScope xdg{"XDG_DATA_HOME", home.path().c_str()};
    TokenizerFolder folder;
    CtcTokenizer tokenizer = folder.tokenizer();
};

TEST_F(BoostingSession, ZenTricksBecomesZentrixOnlyWhereTheCtcHeardIt) {
    const auto vocabulary = vocabularyOf({term(tokenizer, "Zentrix")});
    vocabtest::LogLines log;
    const VocabularyBoostingSession planted(vocabulary, ctcfixture::scriptedModels(meeting(true)));
    // secondsPerFrame is passed because 15 s over 188 frames is about 0.0798 s, a little less than
    // the helper's default of 0.08.
    const auto result = planted.rescore("the zen tricks team", timings(words, secondsPerFrame), audio);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "the Zentrix team");
    ASSERT_EQ(result->replacements.size(), 1u);
    EXPECT_EQ(result->replacements[0].originalWord, "zen tricks");
    EXPECT_EQ(result->replacements[0].replacementWord, "Zentrix");
    EXPECT_TRUE(result->wasModified);
    // Counts and lengths only: no word of the transcript or the vocabulary is logged.
    EXPECT_EQ(VocabularyBoostingSession::appliedLogLines(*result),
              (std::vector<std::string>{"Vocabulary rescoring applied 1 replacement(s)", "replacement #0: 10 \u2192 7 characters"}));
    // A refused replacement gets no line but still counts in the total, and the number after # is
    // its place in the list. A missing replacement word counts as 0 characters.
    auto mixed = *result;
    mixed.replacements.push_back(mixed.replacements[0]);
    mixed.replacements[0].shouldReplace = false;
    mixed.replacements[1].replacementWord.reset();
    EXPECT_EQ(VocabularyBoostingSession::appliedLogLines(mixed),
              (std::vector<std::string>{"Vocabulary rescoring applied 2 replacement(s)", "replacement #1: 10 \u2192 0 characters"}));
    EXPECT_TRUE(log.lines().empty()) << "nothing at warning level";

    // By spelling alone the words would qualify: "zentricks" against "zentrix" scores 0.67, over
    // the limit of 0.52. Here the CTC scores favour the words as written.
    const VocabularyBoostingSession heardAsWritten(vocabulary, ctcfixture::scriptedModels(meeting(false)));
    EXPECT_EQ(heardAsWritten.rescore("the zen tricks team", timings(words, secondsPerFrame), audio), std::nullopt);
}

TEST_F(BoostingSession, EmptyInputAndFailuresGiveNothing) {
    const VocabularyBoostingSession session(vocabularyOf({term(tokenizer, "Zentrix")}), ctcfixture::scriptedModels(meeting(true)));
    vocabtest::LogLines log;
    // No timings or no audio is an ordinary "nothing to do", so it must not log a warning.
    EXPECT_EQ(session.rescore("the zen tricks team", {}, audio), std::nullopt);
    EXPECT_EQ(session.rescore("the zen tricks team", timings(words, secondsPerFrame), {}), std::nullopt);
    EXPECT_TRUE(log.lines().empty());

    // Models that give no frames fail in the spotter: a warning, no result, no exception.
    const VocabularyBoostingSession broken(vocabularyOf({term(tokenizer, "Zentrix")}), ctcfixture::scriptedModels({}));
    EXPECT_EQ(broken.rescore("the zen tricks team", timings(words, secondsPerFrame), audio), std::nullopt);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("VocabBoosting: Vocabulary rescoring failed: ", 0), 0u) << log.lines()[0];
}

TEST_F(BoostingSession, ThresholdAndWeightByVocabularySize) {
    const auto models = ctcfixture::scriptedModels(meeting(false));
    // The result is the larger of the vocabulary's own limit and a floor set by size: 0.5 up to 10
    // terms, 0.55 up to 100, 0.6 at 101. So 0.3 is lifted to 0.5, while 0.7 stays. The weight is
    // 4.5 at each size tried.
    const struct {
        std::size_t terms;
        float vocabularyMinSimilarity;
        float expected;
    } cases[] = {{1, 0.52f, 0.52f}, {10, 0.3f, 0.5f}, {11, 0.52f, 0.55f}, {11, 0.7f, 0.7f}, {100, 0.52f, 0.55f}, {101, 0.52f, 0.6f}};
    for (const auto& c : cases) {
        std::vector<CustomVocabularyTerm> terms;
        for (std::size_t i = 0; i < c.terms; ++i) terms.push_back(CustomVocabularyTerm("term" + std::to_string(i)));
        const VocabularyBoostingSession session(CustomVocabularyContext(terms, 0.5f, -12.0f, c.vocabularyMinSimilarity, 0.54f, 3),
                                                models);
        EXPECT_FLOAT_EQ(session.rescoringMinSimilarity(), c.expected) << c.terms << " terms";
        EXPECT_FLOAT_EQ(session.vocabSizeConfig().cbw, 4.5f) << c.terms << " terms";
    }
}

TEST_F(BoostingSession, ConfigurationsAndTheirDefaults) {
    const auto models = ctcfixture::scriptedModels(meeting(false));
    const VocabularyBoostingSession plain(vocabularyOf({}), models);
    // Compared with defaultConfig() and not with literals, because that default is read from the
    // environment.
    EXPECT_EQ(plain.rescorer().config(), VocabularyRescorer::Config::defaultConfig());
    EXPECT_EQ(plain.rescorer().spotter().blankId(), 32);
    EXPECT_FALSE(plain.rescorer().useBKTree);
    const auto& itn = VocabularyBoostingSession::itnDefaultConfig();
    EXPECT_FLOAT_EQ(itn.spotterRescueMinSimilarity, 0.3f);
    EXPECT_FLOAT_EQ(itn.spotterRescueMultiWordMinSimilarity, 0.5f);
    // A configuration passed as the third argument replaces the default as a whole.
    const VocabularyBoostingSession unified(vocabularyOf({}), models, itn);
    EXPECT_EQ(unified.rescorer().config(), itn);
}

TEST_F(BoostingSession, RefusesAnEmptyCtcVocabularyAndAMissingTokenizer) {
    const CtcModels noEntries(nullptr, nullptr, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m);
    // The tokenizer file is still in place here, so the refusal comes from the empty CTC
    // vocabulary.
    EXPECT_NE(vocabtest::errorOf([&] { VocabularyBoostingSession(vocabularyOf({}), noEntries); }).find("no entries"),
              std::string::npos);

    // Takes away what the fixture wrote. The error that reaches the caller is CtcTokenizer's,
    // which names the folder.
    fs::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json");
    const auto error =
        vocabtest::errorOf([&] { VocabularyBoostingSession(vocabularyOf({}), ctcfixture::scriptedModels(meeting(false))); });
    EXPECT_EQ(error, "tokenizer.json not found at " + CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m).string());
}

} // namespace
} // namespace kelvane
