/*
 * Runs the phonemizer over two small lexicons and a G2P model written to a scratch folder. The
 * static helpers for splitting, key normalising and shorthand are checked alone first. Later tests
 * send whole texts through phonemize, which tries letter names and lexicon entries before G2P and
 * passes a word through as written when G2P gives nothing. Much of that choice is invisible in the
 * phonemes, so the tests also capture the log and compare its hit counters or fallback messages.
 */
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"
#include "support/StyleTTS2TestSupport.h"
#include "tests/speech/Shared/Download/HubTestSupport.h"
#include "tests/speech/TTS/G2P/support/G2PFixtures.h"
#include "tests/speech/TTS/Shared/support/ToolWrittenText.h"
#include "tests/support/FailureText.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::failureText;
using Lexicon = StyleTTS2Phonemizer::Lexicon;

// The entries are picked to tell the lookup paths apart. "ai" has a pronunciation that differs
// from its letter names, and "bed" has no phonemes, which makes it count as a miss and go to G2P.
const Lexicon lower{
    {"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}}, {"ai", {"ɑ", "i"}}, {"okay", {"O", "k", "A"}}, {"bed", {}}};
// Letters such as E, H, L and T are left out on purpose for these tests: an all-capitals word that
// contains one cannot be spelled letter by letter.
const Lexicon caseSensitive{{"A", {"A"}},      {"B", {"b", "i"}}, {"F", {"ɛ", "f"}},        {"I", {"I"}},
                            {"S", {"ɛ", "s"}}, {"U", {"j", "u"}}, {"Hey", {"h", "ˈ", "A"}}, {"Y", {"w", "I"}}};

class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    // The members, both G2P models included, are built before this body runs, so the models get
    // paths whose files do not exist yet. That works only while G2PModel puts off reading its
    // folder until it is used.
    StyleTTS2PhonemizerTest() {
        testing::writeG2PFolder(fs::path(scratch.path()) / "g2p");
        fs::create_directories(fs::path(scratch.path()) / "empty");
    }

    // Returns the first matching line, or an empty string when there is none; tests use the empty
    // result to assert that nothing was logged. Because the first match wins, each checked call
    // needs its own log capture.
    std::string debugLine(testing::AllLogs& logs) {
        for (const auto& line : logs.lines())
            if (line.rfind("StyleTTS2Phonemizer: Phonemized", 0) == 0) return line;
        return "";
    }

    // Must stay the first member: the model paths below are built from it, and it has to outlive
    // both models.
    tolvek::testing::TempDir scratch;
    hubtest::EnvironmentScope ci{"CI", std::nullopt};
    G2PModel g2p{fs::path(scratch.path()) / "g2p"};
    G2PModel brokenG2p{fs::path(scratch.path()) / "empty"};
};

TEST_F(StyleTTS2PhonemizerTest, SplitsWordsAndNormalisesKeys) {
    struct Split {
        std::string text;
        std::vector<std::string> words;
    };
    // Hyphens and straight apostrophes stay inside a word, and a combining accent stays with its
    // base letter. The typographic apostrophe is split off here, although phonemize treats it like
    // the straight one.
    for (const Split& c : {Split{"Hello, world!", {"Hello", ",", "world", "!"}}, Split{"...", {".", ".", "."}},
                           Split{"\u00BFQu\u00E9?", {"\u00BF", "Qu\u00E9", "?"}}, Split{"don't stop", {"don't", "stop"}},
                           Split{"50%", {"50", "%"}}, Split{"well-known\tword", {"well-known", "word"}},
                           Split{"a\u2019b", {"a", "\u2019", "b"}}, Split{"cafe\u0301 x", {"cafe\u0301", "x"}}, Split{"  ", {}}})
        EXPECT_EQ(StyleTTS2Phonemizer::splitWords(c.text), c.words) << c.text;
    // The key is lower-cased and loses its punctuation, hyphens and full stops included, but keeps
    // the apostrophe and digits.
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Don't!"), "don't");
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("U.S."), "us");
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("well-known"), "wellknown");
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("R2D2"), "r2d2");
}

TEST_F(StyleTTS2PhonemizerTest, ExpandsTheFiveShorthandLettersOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Replacement works on whole characters, not code points: an A followed by a combining accent
    // is a different character and stays as it is.
    for (const Case& c :
         {Case{"A", "e\u026A"}, Case{"I", "a\u026A"}, Case{"O", "o\u028A"}, Case{"W", "a\u028A"}, Case{"Y", "\u0254\u026A"},
          Case{"h\u02C8A", "h\u02C8e\u026A"}, Case{"kW", "ka\u028A"}, Case{"BEU", "BEU"}, Case{"A\u0301", "A\u0301"}})
        EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand(c.in), c.out) << c.in;
    EXPECT_EQ(StyleTTS2Phonemizer::misakiShorthand().size(), 5u);
}

TEST_F(StyleTTS2PhonemizerTest, ResolvesWordsInOrderAndCountsLexiconAndG2PHits) {
    const StyleTTS2Phonemizer phonemizer(lower, caseSensitive, &g2p);
    struct Case {
        std::string text;
        std::string ipa;
        std::string counters; // the debug line after "Phonemized "
    };
    for (const Case& c : {
             // Punctuation counts as a token but as neither kind of hit, so "Hello, world!" logs 4
             // tokens and 2 lexicon hits. "AI" must come out as letter names, not as the
             // lower-case entry. "FBI" is three letters joined by spaces yet a single hit, while
             // "HELLO" cannot be spelled from the map and drops to the lower-case entry.
             Case{"Hello, world!", "h\u0259lo\u028A , w\u025C\u0279ld !", "4 tokens \u2014 lexicon hits: 2, G2P fallback: 0"},
             Case{"...", ". . .", "3 tokens \u2014 lexicon hits: 0, G2P fallback: 0"},
             Case{"AI", "e\u026A a\u026A", "1 tokens \u2014 lexicon hits: 1, G2P fallback: 0"},
             Case{"Hey okay", "h\u02C8e\u026A o\u028Ake\u026A", "2 tokens \u2014 lexicon hits: 2, G2P fallback: 0"},
             Case{"FBI bad", "\u025Bf bi a\u026A b\u00E6d", "2 tokens \u2014 lexicon hits: 1, G2P fallback: 1"},
             Case{"HELLO", "h\u0259lo\u028A", "1 tokens \u2014 lexicon hits: 1, G2P fallback: 0"},
             Case{"Hello US", "h\u0259lo\u028A ju \u025Bs", "2 tokens \u2014 lexicon hits: 2, G2P fallback: 0"},
             Case{"bed", "b\u025Bd", "1 tokens \u2014 lexicon hits: 0, G2P fallback: 1"},
         }) {
        testing::AllLogs logs;
        EXPECT_EQ(phonemizer.phonemize(c.text), c.ipa) << c.text;
        EXPECT_EQ(debugLine(logs), "StyleTTS2Phonemizer: Phonemized " + c.counters) << c.text;
    }
    // A leading 0 and then one id for each of the five symbols in the expanded phonemes; nothing
    // is appended at the end.
    EXPECT_EQ(phonemizer.encode("Hello"), (std::vector<std::int32_t>{0, 50, 83, 54, 57, 135}));
    // Blank input gives an empty result and does not count as the "no words resolved" failure.
    EXPECT_EQ(phonemizer.phonemize(""), "");
    EXPECT_EQ(phonemizer.phonemize("   \n"), "");
}

TEST_F(StyleTTS2PhonemizerTest, OverridesFallBackToTheLexiconWhenALetterIsMissingAndInitialismsNeedAllLetters) {
    // Without "I" the word "AI" can no longer be spelled, so its lower-case entry, skipped in the
    // previous test, is used.
    Lexicon withoutI = caseSensitive;
    withoutI.erase("I");
    const StyleTTS2Phonemizer phonemizer(lower, withoutI, &g2p);
    testing::AllLogs logs;
    EXPECT_EQ(phonemizer.phonemize("AI"), "\u0251i");
    EXPECT_TRUE(
        logs.contains("StyleTTS2Phonemizer: Letter-name override (2 letters) unspellable (missing per-letter lexicon entries); "
                      "falling back to the bundled pronunciation"));
    testing::AllLogs initialism;
    // B and A are in the map but T is not. The word must go to G2P whole instead of losing its
    // last letter.
    EXPECT_NE(phonemizer.phonemize("BAT"), "bi e\u026A") << "an initialism with an unspellable letter goes to G2P";
    EXPECT_EQ(debugLine(initialism), "StyleTTS2Phonemizer: Phonemized 1 tokens \u2014 lexicon hits: 0, G2P fallback: 1");
}

TEST_F(StyleTTS2PhonemizerTest, SaysToolWrittenTextAsItsPlainForm) {
    Lexicon words = lower;
    // Needed for the broken-word check at the end: neither "recog" nor "nition" has an entry, so
    // only a correctly joined word gives these phonemes.
    words["recognition"] = {"\u0279", "\u025B", "k", "\u0259", "g", "n", "\u026A", "\u0283", "\u0259", "n"};
    const StyleTTS2Phonemizer phonemizer(words, caseSensitive, &g2p);
    for (const auto& t : testing::toolWrittenTexts())
        EXPECT_EQ(phonemizer.phonemize(t.written), phonemizer.phonemize(t.plain)) << t.source;
    // The typographic apostrophe inside a word was a word break ("don", "t").
    EXPECT_EQ(phonemizer.phonemize("don\u2019t"), phonemizer.phonemize("don't"));
    // A word a line end broke is found under its letters.
    for (const char* broken : {"recog-\nnition", "recog\u00AD\r\nnition"})
        EXPECT_EQ(phonemizer.phonemize(broken), "\u0279\u025Bk\u0259gn\u026A\u0283\u0259n") << broken;
}

TEST_F(StyleTTS2PhonemizerTest, FailsOnlyWhenNothingResolvesAndNeverLogsTheWords) {
    // A made-up word that can be searched for in the captured log, where messages may give a
    // word's length but not its text.
    const std::string marker = "Kobdetmarker";
    {
        const StyleTTS2Phonemizer phonemizer({}, {}, &brokenG2p);
        testing::AllLogs logs;
        EXPECT_EQ(failureText([&] { phonemizer.phonemize("xyzzy"); }),
                  "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input of 5 characters)");
        // The length covers the untrimmed input, spaces included: 2 + 12 + 1 + 12 + 60 + 2 = 89.
        EXPECT_EQ(failureText([&] { phonemizer.phonemize("  " + marker + " " + marker + std::string(60, 'x') + "  "); }),
                  "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input of 89 characters)");
        EXPECT_EQ(phonemizer.phonemize(marker + " ."), marker + " .") << "punctuation resolves, the word passes as it is";
        EXPECT_TRUE(logs.contains("G2P failed for a word of 12 characters: "));
        EXPECT_TRUE(logs.contains("; passing graphemes"));
        EXPECT_EQ(debugLine(logs), "") << "no debug line with an empty lower-case lexicon";
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.find(marker), std::string::npos) << line;
            EXPECT_EQ(line.find("xyzzy"), std::string::npos) << line;
        }
    }
    {
        tolvek::testing::TempDir silentFolder;
        // This decoder ends at once, so G2P returns no result instead of failing as the empty
        // folder does. The two paths log different messages but both pass the word through as
        // written.
        testing::writeG2PFolder(fs::path(silentFolder.path()), testing::G2PDecoderVariant::immediateEos);
        G2PModel silent{fs::path(silentFolder.path())};
        const StyleTTS2Phonemizer phonemizer({}, {}, &silent);
        testing::AllLogs logs;
        EXPECT_EQ(failureText([&] { phonemizer.phonemize("bad " + marker); }),
                  "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input of 16 characters)");
        EXPECT_TRUE(logs.contains("StyleTTS2Phonemizer: G2P returned nil for a word of 3 characters; passing graphemes"));
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find(marker), std::string::npos) << line;
    }
    {
        testing::AllLogs logs;
        const StyleTTS2Phonemizer phonemizer({}, caseSensitive, &g2p);
        EXPECT_EQ(phonemizer.phonemize("Hey"), "h\u02C8e\u026A");
        EXPECT_EQ(debugLine(logs), "") << "the case-sensitive map resolved the word, but no debug line without the lower map";
    }
}

} // namespace
} // namespace kelvane
