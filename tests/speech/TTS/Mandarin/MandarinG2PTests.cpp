/*
 * Runs Mandarin text through the whole path from characters to phonemes. The text is normalized
 * and cut into segments by custom lexicon, dictionary phrases and single readings. Tone sandhi and
 * erhua then change runs of syllables before they are spelled. A g2pW model can override the
 * reading of characters that have several, and when it fails the dictionary's first reading
 * stands. Log messages are part of the contract too: dropped syllables and model failures are
 * warnings, while input that yields nothing is an error.
 */
#include "support/MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using Segment = MandarinG2P::Segment;
using MandarinPinyinNormalizer::Syllable;

// Builds the pipeline with neither segmentation tables nor a model, so the results rest on the
// dictionary and the lexicon alone.
MandarinG2P plainG2P(MandarinCustomLexicon lexicon = MandarinCustomLexicon::empty()) {
    return MandarinG2P(pipelineDict(), std::move(lexicon));
}

std::vector<std::string> warnings(const MessageCapture& capture) {
    std::vector<std::string> texts;
    for (const auto& message : capture.messages())
        if (message.level == AppLogger::Level::warning) texts.push_back(message.text);
    return texts;
}

TEST(MandarinG2P, SpeaksTheMiniatureDictionary) {
    tolvek::testing::TempDir dir;
    writeFile(dir.file("pinyin_single.bin"), pinyinSingleBytes());
    writeFile(dir.file("pinyin_phrases.bin"), pinyinPhrasesBytes());
    const auto dict = MandarinPinyinDict::load(dir.file("pinyin_single.bin"), dir.file("pinyin_phrases.bin"));
    // 你好 nǐ hǎo -> ni2 hao3 by third-tone sandhi; the full-width comma and stop fold to ASCII;
    // 世界 shì jiè.
    const std::string expected = "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4.";
    EXPECT_EQ(MandarinG2P(dict, MandarinCustomLexicon::empty()).phonemize("你好，世界。"), expected);
    // The other constructor adds the Jieba tables and passes a null model, and the result must not
    // change.
    EXPECT_EQ(MandarinG2P(dict, MandarinJiebaHmm(jiebaFixtureTables()), nullptr).phonemize("你好，世界。"), expected);
}

TEST(MandarinG2P, StartsWithAnEmptyCustomLexicon) {
    const MandarinG2P g2p(pipelineDict(), MandarinJiebaHmm(jiebaFixtureTables()), nullptr);
    EXPECT_TRUE(g2p.customLexicon().isEmpty());
    EXPECT_EQ(g2p.customLexicon().maxKeyCharCount(), 0);
    EXPECT_EQ(g2p.customLexicon(), MandarinCustomLexicon::empty());
    EXPECT_TRUE(g2p.jiebaHmm());
    EXPECT_FALSE(g2p.g2pw());
}

TEST(MandarinG2P, FoldsPunctuationAndWhiteSpace) {
    const struct {
        // White space of any kind shrinks to one space and disappears at both ends, including the
        // wide U+3000. Single and double corner brackets both turn into curly double quotes, and
        // the enumeration comma 、 becomes a plain comma.
        const char* text;
        const char* folded;
    } cases[] = {
        {"你，好。", "你,好."},
        {"你   好", "你 好"},
        {"  你好  ", "你好"},
        {"你\n\t好", "你 好"},
        {"「你」『好』", "\u201C你\u201D\u201C好\u201D"},
        {"你、好！？；：（）／", "你,好!?;:()/"},
        {"\u3000你\u3000", "你"},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinG2P::normalizeText(c.text), c.folded) << c.text;
}

TEST(MandarinG2P, PhonemizesTheEdgeCases) {
    const auto lexicon = MandarinCustomLexicon::parse("北京 bei3 jing1\n你好 @ㄋㄧ3ㄏㄠ3\n");
    // Sandhi works on neighbouring syllables: 走走 is 3-3 and becomes 2-3, 不 takes tone 2 before the
    // fourth tone of 是, and 一 takes tone 4 before 人. Punctuation ends a run, which is why 你 keeps
    // tone 3 in "你，好" and 儿 stays a syllable of its own in "花，儿". Lexicon phonemes skip sandhi, so
    // 你好 stays 3-3 there.
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"abc", "abc"},                       // ASCII text is carried through
        {"☺★", "☺★"},                         // so are characters without a reading
        {"银行", "阴2ㄏㄤ2"},                 // the phrase's reading, not 行's first single reading
        {"走人北京", "ㄗㄡ3ㄖㄣ2ㄅㄟ3ㄐ应1"}, // earlier characters come before a lexicon word at the end
        {"你好", "ㄋㄧ3ㄏㄠ3"},               // the lexicon beats the dictionary phrase, phonemes as written
        {"我们走", "我3ㄇㄣ5ㄗㄡ3"},
        {"你，好", "ㄋㄧ3,ㄏㄠ3"}, // a comma breaks the third-tone run
        {"走走", "ㄗㄡ2ㄗㄡ3"},
        {"花儿", "ㄏ穵ㄦ1"}, // erhua
        {"花，儿", "ㄏ穵1,ㄦ2"},
        {"不是", "ㄅㄨ2ㄕ十4"},
        {"不是人", "ㄅㄨ2ㄕ十4ㄖㄣ2"}, // a three-character phrase
        {"一人", "ㄧ4ㄖㄣ2"},
        {"行", "ㄒ应2"},       // without a g2pW model, the first reading
        {"3人", "ㄙㄢ1ㄖㄣ2"}, // numbers first
        {"hi 你", "hi ㄋㄧ3"},
    };
    const MandarinG2P g2p = plainG2P(lexicon);
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
}

TEST(MandarinG2P, DropsUnspellableSyllablesAndLogsOnlyTheirPlace) {
    // The capture has to exist before the call, since the warning is logged while phonemize runs.
    MessageCapture capture("MandarinG2P");
    EXPECT_EQ(plainG2P().phonemize("你嗯"), "ㄋㄧ3");
    const auto logged = warnings(capture);
    ASSERT_EQ(logged.size(), 1u);
    // Positions count from 0, so 嗯 is at 1 in a run of two. The message leaves out the character,
    // which keeps the user's text out of the log.
    EXPECT_EQ(logged[0], "Mandarin G2P dropped untranslatable syllable at position 1 of a run of 2");
}

TEST(MandarinG2P, FailuresNameLengthsNotText) {
    // The count covers the input as given, in characters: " 嗯 " reports 3 because its spaces are
    // counted, though normalizing would strip them. Blank text fails earlier, with a message of
    // its own.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"   ", "(empty input)"},
        {"", "(empty input)"},
        {"嗯嗯", "Mandarin G2P produced no phonemes for input of 2 characters"},
        {" 嗯 ", "Mandarin G2P produced no phonemes for input of 3 characters"},
    };
    for (const auto& c : cases) {
        const auto error = thrownError<KokoroAneError>([&] { plainG2P().phonemize(c.text); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), KokoroAneError::Kind::inputProcessingFailed);
        EXPECT_EQ(std::string(error->what()), std::string("KokoroAne input processing failed: ") + c.message);
    }
}

TEST(MandarinG2P, SegmentsWithLexiconPhrasesAndPolyphoneTargets) {
    const auto lexicon = MandarinCustomLexicon::parse("北京 bei3 @ㄐ应1 @, jing1\n");
    const MandarinG2P g2p(pipelineDict(), MandarinJiebaHmm(jiebaFixtureTables()), nullptr);
    // The lexicon is set on a copy, so g2p itself keeps its empty one.
    MandarinG2P withLexicon = g2p;
    withLexicon.setCustomLexicon(lexicon);

    const auto result = withLexicon.segment(MandarinText::characters("a行人,北京长"));
    // The entry for 北京 mixes both kinds of token. Neighbouring phoneme tokens join into one
    // literal, "ㄐ应1" and "," giving "ㄐ应1,", while the syllables on either side stay separate
    // segments.
    const std::vector<Segment> expected = {
        Segment::literal("a"),
        Segment::pinyinOf({"xíng"}, 1),
        Segment::pinyinOf({"rén"}, 1),
        Segment::punctuation(","),
        Segment::syllablesOf({Syllable{"bei", 3}}),
        Segment::literal("ㄐ应1,"),
        Segment::syllablesOf({Syllable{"jing", 1}}),
        Segment::pinyinOf({"cháng"}, 1),
    };
    EXPECT_EQ(result.segments, expected);
    // Each target pairs a segment index with a character index. They differ once a word gives
    // another number of segments than it has characters: 北京 covers characters 4 and 5 but segments
    // 4 to 6, so 长 is character 6 and segment 7. 人 has one reading and is no target.
    EXPECT_EQ(result.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{1, 1}, {7, 6}}));
}

TEST(MandarinG2P, TakesTheLongestPhraseAmongTheLengthsTheDictionaryHas) {
    // Phrases of 2, 4 and 300 characters and none of 3: at each position the longest phrase
    // that fits before the end of the text wins.
    MandarinPinyinDict::Phrases phrases = pipelineDict().phrases();
    phrases["我们世界"] = {"wǒ", "men", "shì", "jiè"};
    std::string longPhrase;
    std::vector<std::string> longReadings;
    // Each round adds two characters and two readings, which makes 300 of both.
    for (int k = 0; k < 150; ++k) {
        longPhrase += "你好";
        longReadings.insert(longReadings.end(), {"nǐ", "hǎo"});
    }
    phrases[longPhrase] = longReadings;
    MandarinPinyinDict::Singles singles = pipelineDict().singles();
    const MandarinG2P g2p(MandarinPinyinDict(std::move(phrases), std::move(singles)), MandarinCustomLexicon::empty());
    // Each length appears once, in characters, with the longest first.
    EXPECT_EQ(g2p.dict().phraseCharCounts(), (std::vector<std::size_t>{300, 4, 3, 2}));

    const struct {
        std::string text;
        std::vector<Segment> segments;
    } cases[] = {
        {"我们世界", {Segment::pinyinOf({"wǒ", "men", "shì", "jiè"}, 4)}},
        {"我们世", {Segment::pinyinOf({"wǒ", "men"}, 2), Segment::pinyinOf({"shì"}, 1)}},
        {"你好世界我们",
         {Segment::pinyinOf({"nǐ", "hǎo"}, 2), Segment::pinyinOf({"shì", "jiè"}, 2), Segment::pinyinOf({"wǒ", "men"}, 2)}},
        {longPhrase + "世", {Segment::pinyinOf(longReadings, 300), Segment::pinyinOf({"shì"}, 1)}},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.segment(MandarinText::characters(c.text)).segments, c.segments) << c.text.substr(0, 24);

    // One character short of the long phrase: 世, then 你好 149 times, then 你.
    const auto cut = g2p.segment(MandarinText::characters("世" + longPhrase.substr(0, longPhrase.size() - 3))).segments;
    // The three bytes cut off are the last 好 in UTF-8. That leaves 1 + 149 + 1 = 151 segments, as
    // the long phrase no longer fits and the two-character phrase takes over.
    ASSERT_EQ(cut.size(), 151u);
    EXPECT_EQ(cut.front(), Segment::pinyinOf({"shì"}, 1));
    EXPECT_EQ(cut[1], Segment::pinyinOf({"nǐ", "hǎo"}, 2));
    EXPECT_EQ(cut.back(), Segment::pinyinOf({"nǐ"}, 1));
}

TEST(MandarinG2P, LooksForHanIdeographs) {
    // One ideograph anywhere is enough. 〇, 㐀 and 豈 lie outside the main block and still count,
    // while Bopomofo letters and full-width punctuation do not.
    const struct {
        const char* text;
        bool hanzi;
    } cases[] = {
        {"", false},
        {"abc", false},
        {"ㄅㄆ1", false},
        {"，。", false},
        {"你", true},
        {"abc你", true},
        {"〇", true},
        {"㐀", true},
        {"豈", true},
        {"\xF0\xA0\x80\x80", true},  // U+20000
        {"\xF0\xB0\x80\x80", true},  // U+30000
        {"\xF0\xB1\x8D\x90", false}, // U+31350, past the last block
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(c.text), c.hanzi) << c.text;
}

// The directory is a member of the fixture, so it outlives the pipelines built in a test, and each
// test starts with a new one.
class MandarinG2PWithG2pw : public ::testing::Test {
protected:
    MandarinG2P g2p(G2pwVariant variant) const {
        return MandarinG2P(pipelineDict(), MandarinJiebaHmm(jiebaFixtureTables()), makeG2pwModel(dir_.path(), variant));
    }

private:
    tolvek::testing::TempDir dir_;
};

TEST_F(MandarinG2PWithG2pw, OverridesPolyphonesWithTheModelsLabels) {
    MessageCapture capture("MandarinG2P");
    for (const G2pwVariant variant : {G2pwVariant::float32Logits, G2pwVariant::float64Logits}) {
        // 我 wǒ stays with the dictionary; 行 becomes ㄏㄤˊ, spelled as the catalogue spells
        // it with the tone digit; 长 becomes ㄓㄤˇ. The override breaks the syllable run, so
        // 走 before 长 keeps its third tone.
        EXPECT_EQ(g2p(variant).phonemize("我行走长"), "我3ㄏㄤ2ㄗㄡ3ㄓㄤ3");
    }
    // The fallback would log a warning, so an empty list shows that the model really decided both
    // readings.
    EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(MandarinG2PWithG2pw, FallsBackToTheFirstReadingWhenTheModelFails) {
    const struct {
        G2pwVariant variant;
        const char* warning;
    } cases[] = {
        {G2pwVariant::withoutLogits, "g2pW disambiguation failed (g2pW model output 'logits' is missing) — falling back to dict pick"},
        {G2pwVariant::shortLogits,
         "g2pW disambiguation failed (g2pW shape mismatch: expected at least 6 logits (one per label), got 5) — "
         "falling back to dict pick"},
    };
    for (const auto& c : cases) {
        // A capture for each case keeps the warning of the first out of the second.
        MessageCapture capture("MandarinG2P");
        // A model failure does not reach the caller. 行 and 长 keep their first readings, xíng and
        // cháng, and the other two characters sound as they do with a working model.
        EXPECT_EQ(g2p(c.variant).phonemize("我行走长"), "我3ㄒ应2ㄗㄡ3ㄔㄤ2");
        EXPECT_EQ(warnings(capture), std::vector<std::string>{c.warning});
    }
}

} // namespace
} // namespace kelvane::testing
