/*
 * Checks the reader of two binary pinyin dictionaries, one keyed by character and one by phrase.
 * Records built by the fixture helpers are loaded from disk or passed straight to parseSingles()
 * and parsePhrases(). Cutting a record at chosen bytes shows which field the error names. The last
 * test fixes what counts as valid: empty files, empty readings and repeated keys.
 */
#include "support/MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using Readings = std::vector<std::string>;

TEST(MandarinPinyinDict, LoadsTheMiniatureFiles) {
    tolvek::testing::TempDir dir;
    writeFile(dir.file("pinyin_single.bin"), pinyinSingleBytes());
    writeFile(dir.file("pinyin_phrases.bin"), pinyinPhrasesBytes());
    const auto dict = MandarinPinyinDict::load(dir.file("pinyin_single.bin"), dir.file("pinyin_phrases.bin"));
    EXPECT_EQ(dict.singles().size(), 5u);
    EXPECT_EQ(dict.singles().at(U'行'), (Readings{"xíng", "háng"}));
    EXPECT_EQ(dict.singles().at(U'你'), (Readings{"nǐ"}));
    EXPECT_EQ(dict.phrases().size(), 2u);
    EXPECT_EQ(dict.phrases().at("世界"), (Readings{"shì", "jiè"}));
    EXPECT_EQ(dict.maxPhraseCharCount(), 2);

    // The singles file is read and parsed before the phrases file is touched.
    writeFile(dir.file("broken.bin"), "\x01");
    // The second file is absent in both calls. A LoadError here therefore proves that the broken
    // singles file was met first, while the next call gets past good singles and fails on the
    // missing file.
    EXPECT_THROW(MandarinPinyinDict::load(dir.file("broken.bin"), dir.file("absent.bin")), MandarinPinyinDict::LoadError);
    EXPECT_THROW(MandarinPinyinDict::load(dir.file("pinyin_single.bin"), dir.file("absent.bin")), fs::filesystem_error);
}

TEST(MandarinPinyinDict, NamesTheFieldThatDoesNotFit) {
    const std::string singles = pinyinSingleBytes();
    const std::string phrases = pinyinPhrasesBytes();
    const std::string lastSingle = singleRecord(U'行', {"xíng", "háng"}); // 4 + 1 + (1 + 5) + (1 + 4) bytes
    const std::string lastPhrase = phraseRecord("世界", {"shì", "jiè"});  // 2 + 6 + 1 + (1 + 4) + (1 + 4) bytes
    // The bodies end before the last record, so a cut copy of that record can take its place at
    // the end.
    const std::string singlesBody = singles.substr(0, singles.size() - lastSingle.size());
    const std::string phrasesBody = phrases.substr(0, phrases.size() - lastPhrase.size());
    // The cut decides the name. Of the 16 bytes of 行, 11 end after the first reading, so the next
    // length byte is missing; 8 end two bytes into xíng, so its payload is short. Of the 19 bytes
    // of 世界, 8 hold the whole key but no reading count. In the utf8 cases the lengths fit and the
    // text itself is invalid.
    const struct {
        bool isSingles;
        std::string bytes, name;
    } cases[] = {
        {true, singles + lastSingle.substr(0, 4), "singles"},
        {true, singlesBody + lastSingle.substr(0, 11), "singles pinyin"},
        {true, singlesBody + lastSingle.substr(0, 8), "singles pinyin payload"},
        {true, singleRecord(U'好', {"h\xFF"}), "singles pinyin utf8"},
        {false, phrases + lastPhrase.substr(0, 2), "phrases"},
        {false, phrasesBody + lastPhrase.substr(0, 8), "phrases payload"},
        {false, phraseRecord("\xE4\xB8", {"x"}), "phrases utf8"},
        {false, phrasesBody + lastPhrase.substr(0, 14), "phrases pinyin"},
        {false, phrasesBody + lastPhrase.substr(0, 12), "phrases pinyin payload"},
        {false, phraseRecord("你", {"n\xC3"}), "phrases pinyin utf8"},
    };
    for (const auto& c : cases) {
        const auto error = thrownError<MandarinPinyinDict::LoadError>([&] {
            if (c.isSingles) MandarinPinyinDict::parseSingles(c.bytes);
            else MandarinPinyinDict::parsePhrases(c.bytes);
        });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->name(), c.name);
        EXPECT_EQ(std::string(error->what()), "Mandarin G2P dict " + c.name + " is truncated");
    }
}

TEST(MandarinPinyinDict, AcceptsEmptyFilesRecordsAndReadingsAndKeepsTheLastDuplicate) {
    EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases("").empty());
    // An empty dictionary still reports a longest phrase of 1, although its phraseCharCounts() is
    // empty.
    EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount(), 1);

    // The second record of 好 replaces the first and is not merged with it. A reading of length
    // zero is kept as an empty string, and a count of zero gives an empty list.
    const auto singles =
        MandarinPinyinDict::parseSingles(singleRecord(U'好', {"hǎo"}) + singleRecord(U'好', {"hào", ""}) + singleRecord(U'你', {}));
    EXPECT_EQ(singles.at(U'好'), (Readings{"hào", ""}));
    EXPECT_TRUE(singles.at(U'你').empty());

    const auto phrases = MandarinPinyinDict::parsePhrases(phraseRecord("", {"a"}) + phraseRecord("不是人", {"bú", "shì", "rén"}));
    EXPECT_EQ(phrases.at(""), (Readings{"a"}));
    // Characters, not bytes or code units, count: e + combining acute is one.
    EXPECT_EQ(MandarinPinyinDict(phrases, {}).maxPhraseCharCount(), 3);
    EXPECT_TRUE(MandarinPinyinDict({}, {}).phraseCharCounts().empty());
    // The key has 6 bytes and 4 code points but 2 characters. The literal is split because a hex
    // escape takes in all hex digits that follow, and e is one.
    EXPECT_EQ(MandarinPinyinDict({{"e\xCC\x81"
                                   "e\xCC\x81",
                                   {"a", "b"}}},
                                 {})
                  .maxPhraseCharCount(),
              2);
}

} // namespace
} // namespace kelvane::testing
