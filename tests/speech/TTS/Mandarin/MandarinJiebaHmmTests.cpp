/*
 * Checks the segmenter that cuts runs of Han characters into words by scoring four states per
 * character, and the tables it scores with. The fixture model is small enough to work out by hand,
 * so the expected words follow from its numbers. Strings go through segment() for fixed words and
 * for a rebuild check, while the tables go out through encoded(), back through the parsing
 * constructor, and from disk through load(). Broken buffers must fail with a message that names
 * the table and the fault.
 */
#include "support/MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <random>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The best path through begin, middle, end and single decides the cuts. In 银行, 银 on its own would
// rather begin a word (-0.5 - 2.0 = -2.5) than be single (-1.0 - 3.0 = -4.0), but 行 emits -1e38 as
// an end, so two singles win with -4.0 - 0.7 - 1.0 = -5.7.
TEST(MandarinJiebaHmm, SegmentsRunsOfHanCharacters) {
    const MandarinJiebaHmm hmm(jiebaFixtureTables());
    const struct {
        std::string text;
        Words words;
    } cases[] = {
        {"", {}},
        {"走", {"走"}},
        {"甲", {"甲"}}, // one character without an entry
        {"你好世界", {"你好", "世界"}},
        {"我们走", {"我们", "走"}},
        {"行人", {"行", "人"}},
        {"银行", {"银", "行"}},
        // Through two unknown characters the scores reach about -6.28e38: in double precision
        // the following character still decides, where single precision would have overflowed
        // to -inf and left the choice to the predecessor order ("乙行", "你甲", "乙你").
        {"甲乙行", {"甲", "乙", "行"}},
        {"你甲乙你", {"你", "甲", "乙", "你"}},
        {"甲乙", {"甲乙"}},
        {"甲乙丙", {"甲", "乙丙"}},
    };
    for (const auto& c : cases) EXPECT_EQ(hmm.segment(c.text), c.words) << c.text;
}

TEST(MandarinJiebaHmm, SegmentsOfRandomHanStringsRebuildTheInput) {
    const MandarinJiebaHmm hmm(jiebaFixtureTables());
    // 甲, 乙 and 𠀀 have no emission entry. 𠀀 (U+20000) also takes four UTF-8 bytes where the others
    // take three, so cutting at a fixed byte step would break the rebuild.
    const std::vector<std::string> alphabet = {"你", "好", "世", "界", "行", "人", "走", "我", "们", "银", "甲", "乙", "𠀀"};
    // The fixed seed gives the same strings on each run. Lengths run from 0 to 11, so empty input
    // takes part too.
    std::mt19937 random(56);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 12);
        for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
        std::string rebuilt;
        for (const std::string& word : hmm.segment(text)) {
            EXPECT_FALSE(word.empty());
            rebuilt += word;
        }
        EXPECT_EQ(rebuilt, text);
    }
}

TEST(MandarinJiebaHmmTables, EncodedFilesParseBackToTheSameTables) {
    const MandarinJiebaHmmTables tables = jiebaFixtureTables();
    const auto files = tables.encoded();
    // Values take four bytes each: 4 for start, 4 x 4 for trans, and 10 emission records of a
    // 4-byte code point plus four values, 20 bytes each.
    EXPECT_EQ(files.start.size(), 16u);
    EXPECT_EQ(files.trans.size(), 64u);
    EXPECT_EQ(files.emit.size(), 200u);
    const MandarinJiebaHmmTables parsed(files.start, files.trans, files.emit);
    // Doubles lose precision in the four-byte form, so -0.7 comes back off by about 1e-8. The
    // bound is relative because the values range from -0.5 to -1e38.
    const auto close = [](double a, double b) { return a == b || std::abs(a - b) <= std::abs(b) * 1e-7; };
    for (std::size_t s = 0; s < 4; ++s) {
        EXPECT_TRUE(close(parsed.start()[s], tables.start()[s]));
        for (std::size_t t = 0; t < 4; ++t) EXPECT_TRUE(close(parsed.trans()[s][t], tables.trans()[s][t]));
    }
    // Equal sizes, together with the lookup of each original key below, prove that both maps hold
    // the same characters.
    ASSERT_EQ(parsed.emit().size(), tables.emit().size());
    for (const auto& [character, values] : tables.emit()) {
        ASSERT_TRUE(parsed.emit().contains(character)) << character;
        for (std::size_t s = 0; s < 4; ++s) EXPECT_TRUE(close(parsed.emit().at(character)[s], values[s]));
    }
    // Records in ascending code-point order: 世 U+4E16 comes first, 银 U+94F6 last.
    EXPECT_EQ(files.emit.substr(0, 4), std::string("\x16\x4E\x00\x00", 4));
    // Ten records of 20 bytes put the last one at 9 x 20 = 180. The explicit length keeps the zero
    // bytes, at which the literal would otherwise end.
    EXPECT_EQ(files.emit.substr(180, 4), std::string("\xF6\x94\x00\x00", 4));

    // The segmenter gives the same words over the parsed tables.
    EXPECT_EQ(MandarinJiebaHmm(parsed).segment("甲乙行你好"), MandarinJiebaHmm(tables).segment("甲乙行你好"));
}

TEST(MandarinJiebaHmmTables, LoadsTheThreeFilesAndRejectsMalformedOnes) {
    tolvek::testing::TempDir dir;
    const auto files = jiebaFixtureTables().encoded();
    writeFile(fs::path(dir.path()) / "jieba_hmm_start.bin", files.start);
    writeFile(fs::path(dir.path()) / "jieba_hmm_trans.bin", files.trans);
    writeFile(fs::path(dir.path()) / "jieba_hmm_emit.bin", files.emit);
    EXPECT_EQ(MandarinJiebaHmmTables::load(dir.path()).emit().size(), 10u);

    // Both records borrow the 16 value bytes of a good record, so the code point is their one
    // fault: a surrogate, and the first number past U+10FFFF.
    std::string surrogate = std::string("\x00\xD8\x00\x00", 4) + files.emit.substr(4, 16);
    std::string beyond = std::string("\x00\x00\x11\x00", 4) + files.emit.substr(4, 16);
    const struct {
        std::string start, trans, emit, message;
    } cases[] = {
        {files.start.substr(0, 15), files.trans, files.emit, "Jieba HMM table start has size 15 bytes, expected 16"},
        {files.start + "x", files.trans, files.emit, "Jieba HMM table start has size 17 bytes, expected 16"},
        {files.start, files.trans.substr(0, 60), files.emit, "Jieba HMM table trans has size 60 bytes, expected 64"},
        {files.start, files.trans, files.emit.substr(0, 30), "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {files.start, files.trans, files.emit + surrogate, "Jieba HMM table emit codepoint U+d800 is truncated"},
        {files.start, files.trans, beyond, "Jieba HMM table emit codepoint U+110000 is truncated"},
    };
    for (const auto& c : cases) {
        const auto error = thrownError<MandarinJiebaHmmTables::LoadError>([&] { MandarinJiebaHmmTables(c.start, c.trans, c.emit); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), c.message);
    }
    // Zero bytes are a multiple of 20, so an empty emission table is valid and leaves each
    // character unknown.
    EXPECT_TRUE(MandarinJiebaHmmTables(files.start, files.trans, "").emit().empty());
    EXPECT_THROW(MandarinJiebaHmmTables::load(fs::path(dir.path()) / "missing"), fs::filesystem_error);
}

TEST(JiebaHmmState, RawValuesIndexTheVectors) {
    for (int raw = 0; raw < 4; ++raw) {
        ASSERT_TRUE(jiebaHmmState(raw));
        EXPECT_EQ(static_cast<int>(*jiebaHmmState(raw)), raw);
        EXPECT_EQ(static_cast<int>(jiebaHmmStateAllCases[static_cast<std::size_t>(raw)]), raw);
    }
    // -1 and 4 lie just outside the four states and give no state instead of a bad index.
    EXPECT_FALSE(jiebaHmmState(-1));
    EXPECT_FALSE(jiebaHmmState(4));
}

} // namespace
} // namespace kelvane::testing
