#include "support/MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

using Token = MandarinCustomLexicon::Token;
using MandarinPinyinNormalizer::Syllable;

const std::string validLexicon = "# names the voice gets wrong\n"
                                 "\n"
                                 "北京 bei3 jing1\n"
                                 "  长安街\tchang2 an1 jie1  \n"
                                 "北 @ㄅㄟ3\n"
                                 "行长 hang2 @ㄓㄤ3 @, Lü4\n";

TEST(MandarinCustomLexicon, ParsesSyllableAndPhonemeTokens) {
    const auto lexicon = MandarinCustomLexicon::parse(validLexicon);
    EXPECT_EQ(lexicon.count(), 4u);
    EXPECT_EQ(lexicon.maxKeyCharCount(), 3);
    EXPECT_EQ(lexicon.entries().at("北京"),
              (std::vector<Token>{Token::syllable(Syllable{"bei", 3}), Token::syllable(Syllable{"jing", 1})}));
    EXPECT_EQ(lexicon.entries().at("北"), (std::vector<Token>{Token::bopomofo("ㄅㄟ3")}));
    EXPECT_EQ(lexicon.entries().at("行长"), (std::vector<Token>{Token::syllable(Syllable{"hang", 2}), Token::bopomofo("ㄓㄤ3"),
                                                                Token::bopomofo(","), Token::syllable(Syllable{"lv", 4})}));
    EXPECT_EQ(lexicon.entries().at("长安街").size(), 3u);

    // CR LF line ends read the same; comments and blank lines alone give an empty lexicon.
    std::string crlf;
    for (const char c : validLexicon) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(MandarinCustomLexicon::parse(crlf), lexicon);
    EXPECT_TRUE(MandarinCustomLexicon::parse("# only\n\n   \t\n#北京 bei3\n").isEmpty());
    EXPECT_EQ(MandarinCustomLexicon::empty().maxKeyCharCount(), 0);
}

TEST(MandarinCustomLexicon, ReportsLineAndTokenErrors) {
    const struct {
        std::string text, message;
    } cases[] = {
        {"北京 bei3 jing1\n\n  上海  \n", "line 3 has no tokens: '上海'"},
        {"# a\n北京 bei3 jing1\n\n\n\n\n北京 bei3\n", "duplicate word '北京' on line 7"},
        {"北京 @\n", "'北京' has a bare '@' token"},
        {"北京 @ㄅ9\n", "'北京' bopomofo token contains char '9' that is not in the v1.1-zh vocab"},
        {"北京 zi\n", "'北京' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"北京 zi6\n", "'北京' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
        {"北京 ng2\n", "'北京' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
        // Line errors come first, wherever a token error stands.
        {"北京 zi6\n上海\n", "line 2 has no tokens: '上海'"},
    };
    for (const auto& c : cases) {
        const auto error = thrownError<KokoroAneError>([&] { MandarinCustomLexicon::parse(c.text); });
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->kind(), KokoroAneError::Kind::inputProcessingFailed);
        EXPECT_EQ(std::string(error->what()), "KokoroAne input processing failed: MandarinCustomLexicon: " + c.message);
    }

    const struct {
        std::map<std::string, std::vector<std::string>> entries;
        std::string message;
    } entryCases[] = {
        {{{"", {"bei3"}}}, "empty word"},
        {{{"北", {}}}, "'北' has no tokens"},
        {{{"北", {""}}}, "'北' has an empty token"},
    };
    for (const auto& c : entryCases) {
        const auto error = thrownError<KokoroAneError>([&] { MandarinCustomLexicon lexicon(c.entries); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), "KokoroAne input processing failed: MandarinCustomLexicon: " + c.message);
    }
}

TEST(MandarinCustomLexicon, LoadsFilesAndRejectsInvalidUtf8) {
    tolvek::testing::TempDir dir;
    writeFile(dir.file("valid.txt"), validLexicon);
    writeFile(dir.file("latin1.txt"), "caf\xE9 bei3\n");
    writeFile(dir.file("broken.txt"), "北京\n");
    EXPECT_EQ(MandarinCustomLexicon::load(dir.file("valid.txt")).count(), 4u);
    const auto error = thrownError<KokoroAneError>([&] { MandarinCustomLexicon::load(dir.file("latin1.txt")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "KokoroAne input processing failed: MandarinCustomLexicon: file is not valid UTF-8 at " + dir.file("latin1.txt"));
    EXPECT_THROW(MandarinCustomLexicon::load(dir.file("broken.txt")), KokoroAneError);
    EXPECT_THROW(MandarinCustomLexicon::load(dir.file("absent.txt")), std::filesystem::filesystem_error);
}

TEST(MandarinCustomLexicon, MatchesTheLongestEntryAndMerges) {
    const auto lexicon = MandarinCustomLexicon::parse("北京 bei3 jing1\n北京人 bei3 jing1 ren2\n京 @ㄐ应1\n");
    const std::vector<std::string> chars = {"在", "北", "京", "人", "家"};
    const auto match = lexicon.longestMatch(chars, 1);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->length, 3);
    EXPECT_EQ(match->tokens.size(), 3u);
    EXPECT_EQ(lexicon.longestMatch(chars, 2)->length, 1);
    EXPECT_FALSE(lexicon.longestMatch(chars, 0));
    EXPECT_FALSE(lexicon.longestMatch(chars, 5));
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(chars, 1));

    // With at most two characters per word, a three-character word is never tried.
    const MandarinCustomLexicon shortWords({{"北京", {Token::syllable(Syllable{"bei", 3})}}});
    EXPECT_EQ(shortWords.maxKeyCharCount(), 2);
    EXPECT_EQ(shortWords.longestMatch(chars, 1)->length, 2);

    const auto merged = lexicon.merged(MandarinCustomLexicon::parse("北京 @ㄅㄟ3ㄐ应1\n上海 shang4 hai3\n"));
    EXPECT_EQ(merged.count(), 4u);
    EXPECT_EQ(merged.entries().at("北京"), (std::vector<Token>{Token::bopomofo("ㄅㄟ3ㄐ应1")}));
    EXPECT_EQ(merged.maxKeyCharCount(), 3);
    EXPECT_EQ(MandarinCustomLexicon::empty().merged(shortWords).maxKeyCharCount(), 2);
}

} // namespace
} // namespace kelvane::testing
