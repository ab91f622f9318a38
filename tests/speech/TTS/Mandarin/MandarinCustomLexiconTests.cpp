/*
 * Checks the user's own word list, which maps a word to pinyin syllables or to ready phonemes
 * marked with '@'. Text is parsed line by line into entries, and matching then looks for the
 * longest entry that starts at a given character of a split text. Equality between lexicons
 * carries many of the tests: differently saved files must parse to the same value as a plain one.
 * Errors are compared by their full message, since its line number or word is what leads a user to
 * the mistake. Merging two lexicons lets the later one win.
 */
#include "support/MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

using Token = MandarinCustomLexicon::Token;
using MandarinPinyinNormalizer::Syllable;

// Holds one example of each accepted form: a comment, a blank line, outer white space, a tab as
// separator, phoneme tokens, a punctuation token and a syllable with a capital and ü.
const std::string validLexicon = "# names the voice gets wrong\n"
                                 "\n"
                                 "北京 bei3 jing1\n"
                                 "  长安街\tchang2 an1 jie1  \n"
                                 "北 @ㄅㄟ3\n"
                                 "行长 hang2 @ㄓㄤ3 @, Lü4\n";

TEST(MandarinCustomLexicon, ParsesSyllableAndPhonemeTokens) {
    const auto lexicon = MandarinCustomLexicon::parse(validLexicon);
    EXPECT_EQ(lexicon.count(), 4u);
    // The longest word is 长安街 with three characters, counted as characters and not as its nine
    // UTF-8 bytes.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 3);
    EXPECT_EQ(lexicon.entries().at("北京"),
              (std::vector<Token>{Token::syllable(Syllable{"bei", 3}), Token::syllable(Syllable{"jing", 1})}));
    EXPECT_EQ(lexicon.entries().at("北"), (std::vector<Token>{Token::bopomofo("ㄅㄟ3")}));
    // "Lü4" is stored in lower case with v for ü, so it equals a syllable typed as "lv4". The '@'
    // is only a marker and is not kept in the phonemes.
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

TEST(MandarinCustomLexicon, ReadsFilesAsEditorsSaveThem) {
    const std::string signature = "\xEF\xBB\xBF";
    const std::string withoutComment = validLexicon.substr(validLexicon.find('\n') + 1);
    std::string crlf, ideographicSpaces;
    for (const char c : validLexicon) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Each ASCII space becomes U+3000, the wide space of Chinese input methods, also at the ends
    // of a line. The tab stays, so both kinds of separator are covered.
    for (const char c : validLexicon) ideographicSpaces += c == ' ' ? std::string("\u3000") : std::string(1, c);
    // The last case writes ü in two ways, as u with the combining diaeresis U+0308 and as a
    // capital Ü. Both have to end up as v.
    const struct {
        std::string written, meant;
    } cases[] = {
        // A signature before a first comment or a first entry.
        {signature + validLexicon, validLexicon},
        {signature + withoutComment, validLexicon},
        {signature + crlf, validLexicon},
        {validLexicon.substr(0, validLexicon.size() - 1), validLexicon}, // no line end after the last line
        {ideographicSpaces, validLexicon},
        {"北京\u00A0bei3 \t jing1\n", "北京 bei3 jing1\n"},
        {"北京 BEI3 Jing1\n", "北京 bei3 jing1\n"},
        {"绿 lu\u03084\n女 NÜ3\n", "绿 lv4\n女 nv3\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinCustomLexicon::parse(c.written), MandarinCustomLexicon::parse(c.meant)) << c.written;

    // Words are kept as written: traditional characters and characters beyond the BMP.
    const auto words = MandarinCustomLexicon::parse(signature + "長安街 chang2 an1 jie1\n𠮷野家 ji2 ye3 jia1\n");
    EXPECT_EQ(words.count(), 2u);
    EXPECT_EQ(words.entries().at("𠮷野家").size(), 3u);
    EXPECT_EQ(words.maxKeyCharCount(), 3);
    const std::vector<std::string> chars = {"在", "𠮷", "野", "家"};
    // 𠮷 takes four bytes in UTF-8 but is one element here, so the match length counts elements of
    // the list, starting at index 1.
    ASSERT_TRUE(words.longestMatch(chars, 1));
    EXPECT_EQ(words.longestMatch(chars, 1)->length, 3);

    // A word typed with combining marks is the word its composed form writes, in the text and
    // in the file: it matches either spelling and stands only once.
    const auto marked = MandarinCustomLexicon::parse("e\u0301\u4E00 e2 yi1\n\u00FC\u0300 @ㄩ4\n");
    // The second word in the file is ü with a grave accent, which composes to U+01DC, so its text
    // matches in any of these forms as long as it stands in one element. Split into two elements
    // it gives 0, because matching does not join neighbours.
    const struct {
        std::vector<std::string> chars;
        int length;
    } spellings[] = {
        {{"\u00E9", "\u4E00"}, 2}, {{"e\u0301", "\u4E00"}, 2}, {{"u\u0308\u0300"}, 1},
        {{"\u01DC"}, 1},           {{"\u00FC", "\u0300"}, 0}, // a mark standing apart is a character of its own
    };
    for (const auto& c : spellings) {
        const auto match = marked.longestMatch(c.chars, 0);
        EXPECT_EQ(match ? match->length : 0, c.length) << c.chars.front();
    }
    // A letter under thousands of marks is compared as written, in time that grows with its length.
    std::string buried = "a";
    // The marks alternate between U+0316 below the letter and U+0301 above it. Canonical ordering
    // would move all the lower marks to the front, so finding the key unchanged shows that it was
    // not normalized.
    for (int k = 0; k < 20000; ++k) buried += k % 2 ? "\u0301" : "\u0316";
    const auto heavy = MandarinCustomLexicon::parse(buried + "\u4E00 yi1\n");
    ASSERT_EQ(heavy.count(), 1u);
    EXPECT_EQ(heavy.entries().begin()->first, buried + "\u4E00");
    EXPECT_EQ(heavy.longestMatch({buried, "\u4E00"}, 0)->length, 2);

    // The second line spells é with a separate accent, yet it collides with the first, and the
    // message shows the composed form.
    const auto error = thrownError<KokoroAneError>([] { MandarinCustomLexicon::parse("\u00E9 e2\ne\u0301 e4\n"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "KokoroAne input processing failed: MandarinCustomLexicon: duplicate word '\u00E9' on line 2");

    tolvek::testing::TempDir dir;
    writeFile(dir.file("signed.txt"), signature + crlf);
    EXPECT_EQ(MandarinCustomLexicon::load(dir.file("signed.txt")), MandarinCustomLexicon::parse(validLexicon));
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

    // The constructor takes entries directly, without lines to count, so these messages name the
    // word alone. Splitting at white space would not produce an empty token, which makes the map
    // the way to test one.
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
    // The byte E9 followed by a space is not a complete UTF-8 sequence, so the file is refused as
    // a whole and the message gives its path instead of a line.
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
    // From index 2 only 京 itself fits an entry. Index 0 starts no word, and index 5 is just past
    // the end, which gives no match and no error.
    EXPECT_EQ(lexicon.longestMatch(chars, 2)->length, 1);
    EXPECT_FALSE(lexicon.longestMatch(chars, 0));
    EXPECT_FALSE(lexicon.longestMatch(chars, 5));
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(chars, 1));

    // With at most two characters per word, a three-character word is never tried.
    const MandarinCustomLexicon shortWords({{"北京", {Token::syllable(Syllable{"bei", 3})}}});
    EXPECT_EQ(shortWords.maxKeyCharCount(), 2);
    EXPECT_EQ(shortWords.longestMatch(chars, 1)->length, 2);

    // Words of 1, 3 and 5 characters and none of 2 or 4: each position takes the longest word
    // that fits before the end of the text, and a long word elsewhere in the lexicon changes nothing.
    std::string longWord;
    for (int k = 0; k < 300; ++k) longWord += "长";
    const auto gaps = MandarinCustomLexicon::parse("人 ren2\n北京人 bei3 jing1 ren2\n北京人民大 bei3 jing1 ren2 min2 da4\n" +
                                                   longWord + " chang2\n");
    EXPECT_EQ(gaps.maxKeyCharCount(), 300);
    // For 北京人民 from 0 the five-character word does not fit and no entry has four, so 北京人 matches
    // with 3. From 2 only 人 is left as a word. For 长长 the single entry that begins so needs 300
    // characters.
    const struct {
        std::vector<std::string> chars;
        std::size_t from;
        int length; // 0: no match
    } positions[] = {
        {{"北", "京", "人", "民", "大", "会"}, 0, 5},
        {{"北", "京", "人", "民", "大"}, 0, 5},
        {{"北", "京", "人", "民"}, 0, 3},
        {{"北", "京", "人", "民"}, 2, 1},
        {{"北", "京"}, 0, 0},
        {{"京", "人"}, 0, 0},
        {{"长", "长"}, 0, 0},
    };
    for (const auto& c : positions) {
        const auto match = gaps.longestMatch(c.chars, c.from);
        EXPECT_EQ(match ? match->length : 0, c.length) << c.chars.size() << " from " << c.from;
    }
    std::vector<std::string> longText(300, "长");
    longText.push_back("人");
    EXPECT_EQ(gaps.longestMatch(longText, 0)->length, 300);
    // Exactly 300 characters remain from index 1, so the long word fits by length, but the last
    // one is 人 and the comparison fails.
    EXPECT_FALSE(gaps.longestMatch(longText, 1));

    const auto merged = lexicon.merged(MandarinCustomLexicon::parse("北京 @ㄅㄟ3ㄐ应1\n上海 shang4 hai3\n"));
    // Three entries and two more share 北京, so 3 + 2 - 1 = 4 remain, and 北京 takes the tokens of the
    // argument. The longest word still comes from the receiver, with 北京人.
    EXPECT_EQ(merged.count(), 4u);
    EXPECT_EQ(merged.entries().at("北京"), (std::vector<Token>{Token::bopomofo("ㄅㄟ3ㄐ应1")}));
    EXPECT_EQ(merged.maxKeyCharCount(), 3);
    EXPECT_EQ(MandarinCustomLexicon::empty().merged(shortWords).maxKeyCharCount(), 2);
}

} // namespace
} // namespace kelvane::testing
