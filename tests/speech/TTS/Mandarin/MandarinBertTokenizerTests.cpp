/*
 * Checks that a BERT vocabulary text file loads into a map from token to id, and that characters
 * are then encoded into model inputs of a fixed length. The tests write small vocabularies into a
 * temporary directory and load them, so the expected ids follow from line numbers counted from 0.
 * Loading must succeed first, because encoding frames, pads and replaces characters with the ids
 * of the special tokens found there.
 */
#include "support/MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(MandarinBertTokenizer, ReadsTheSameIdsHoweverTheFileWasSaved) {
    tolvek::testing::TempDir dir;
    writeFile(dir.file("lf.txt"), vocabText("\n"));
    writeFile(dir.file("crlf.txt"), vocabText("\r\n"));
    const auto lf = MandarinBertTokenizer::load(dir.file("lf.txt"));
    const auto crlf = MandarinBertTokenizer::load(dir.file("crlf.txt"));
    EXPECT_EQ(lf.vocab(), crlf.vocab());
    // As editors also save it: after a UTF-8 signature, without the last line end.
    std::string lastLineOpen = vocabText("\n");
    // Only the final LF goes, so the last token now runs up to the end of the file and must still
    // get its id.
    lastLineOpen.pop_back();
    for (const std::string& text : {"\xEF\xBB\xBF" + vocabText("\n"), "\xEF\xBB\xBF" + vocabText("\r\n"), lastLineOpen}) {
        writeFile(dir.file("edited.txt"), text);
        EXPECT_EQ(MandarinBertTokenizer::load(dir.file("edited.txt")).vocab(), lf.vocab()) << text.substr(0, 12);
    }
    EXPECT_EQ(lf.vocab().size(), vocabTokens.size()); // no token for the text after the last LF
    EXPECT_EQ(lf.vocab().at("你"), 4);
    EXPECT_EQ(lf.padId(), 0);
    EXPECT_EQ(lf.unkId(), 1);
    EXPECT_EQ(lf.clsId(), 2);
    EXPECT_EQ(lf.sepId(), 3);

    // An empty line keeps its number; a repeated token takes its last line.
    writeFile(dir.file("gaps.txt"), "[CLS]\n\n[SEP]\n[PAD]\n[UNK]\n你\n你");
    const auto gaps = MandarinBertTokenizer::load(dir.file("gaps.txt"));
    // The ids follow the lines: [CLS] 0, the empty token 1, [SEP] 2, [PAD] 3, [UNK] 4, then 你 at 5
    // and again at 6, where the later line wins.
    EXPECT_EQ(gaps.vocab().at(""), 1);
    EXPECT_EQ(gaps.sepId(), 2);
    EXPECT_EQ(gaps.vocab().at("你"), 6);
}

TEST(MandarinBertTokenizer, ReportsMissingSpecialTokensAndEmptyFiles) {
    tolvek::testing::TempDir dir;
    // Only one missing token is named: the second case has none of them and reports [CLS]. A lone
    // LF is a vocabulary of one empty token, so it fails on the special tokens, while a signature
    // with nothing after it counts as an empty file.
    const struct {
        std::string text, message;
    } cases[] = {
        {"[CLS]\n[PAD]\n[UNK]\n", "BERT vocab is missing required special token '[SEP]'"},
        {"你\n好\n", "BERT vocab is missing required special token '[CLS]'"},
        {"\n", "BERT vocab is missing required special token '[CLS]'"},
        {"", "BERT vocab at " + dir.file("vocab.txt") + " is empty"},
        {"\xEF\xBB\xBF", "BERT vocab at " + dir.file("vocab.txt") + " is empty"},
    };
    for (const auto& c : cases) {
        writeFile(dir.file("vocab.txt"), c.text);
        const auto error = thrownError<MandarinBertTokenizer::LoadError>([&] { MandarinBertTokenizer::load(dir.file("vocab.txt")); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), c.message);
    }
    EXPECT_THROW(MandarinBertTokenizer::load(dir.file("absent.txt")), fs::filesystem_error);
    // The byte E9 opens a three-byte UTF-8 sequence, and the LF after it cannot continue one.
    writeFile(dir.file("latin1.txt"), "[CLS]\n\xE9\n");
    EXPECT_THROW(MandarinBertTokenizer::load(dir.file("latin1.txt")), fs::filesystem_error);
}

TEST(MandarinBertTokenizer, EncodesCharactersBetweenClsAndSepWithPadding) {
    tolvek::testing::TempDir dir;
    writeFile(dir.file("vocab.txt"), vocabText("\n"));
    const auto tokenizer = MandarinBertTokenizer::load(dir.file("vocab.txt"));

    // Without characters only [CLS] and [SEP] are attended to, which leaves 512 - 2 = 510 places
    // for the padding id 0.
    const auto empty = tokenizer.encode({}, 512);
    ASSERT_EQ(empty.inputIds.size(), 512u);
    EXPECT_EQ(empty.inputIds[0], 2);
    EXPECT_EQ(empty.inputIds[1], 3);
    EXPECT_EQ(std::count(empty.inputIds.begin(), empty.inputIds.end(), 0), 510);
    EXPECT_EQ(std::count(empty.attentionMask.begin(), empty.attentionMask.end(), 1), 2);
    EXPECT_EQ(empty.attentionMask.size(), 512u);
    EXPECT_EQ(empty.tokenTypeIds, std::vector<std::int32_t>(512, 0));
    EXPECT_TRUE(empty.tokenPositionForChar.empty());

    // Unknown characters (one of several scalars too) take [UNK].
    const auto short_ = tokenizer.encode({"你", "X", "e\xCC\x81", "好"}, 8);
    // Read in order: [CLS] 2, 你 4, [UNK] 1 for X, one more [UNK] for e with its combining accent,
    // 好 5, [SEP] 3, then two pads to reach 8.
    EXPECT_EQ(short_.inputIds, (std::vector<std::int32_t>{2, 4, 1, 1, 5, 3, 0, 0}));
    EXPECT_EQ(short_.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 1, 1, 1, 0, 0}));
    // Positions index inputIds, so [CLS] shifts character k to k + 1.
    EXPECT_EQ(short_.tokenPositionForChar, (std::vector<int>{1, 2, 3, 4}));

    const std::vector<std::string> long_(600, "好");
    const auto cut = tokenizer.encode(long_, 512);
    // Of 600 characters 510 fit between the two special tokens. The rest get no position, so this
    // list can be shorter than the input.
    ASSERT_EQ(cut.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(cut.tokenPositionForChar.front(), 1);
    EXPECT_EQ(cut.tokenPositionForChar.back(), 510);
    EXPECT_EQ(cut.inputIds[510], 5);
    EXPECT_EQ(cut.inputIds[511], 3);
    EXPECT_EQ(cut.attentionMask, std::vector<std::int32_t>(512, 1));
}

} // namespace
} // namespace kelvane::testing
