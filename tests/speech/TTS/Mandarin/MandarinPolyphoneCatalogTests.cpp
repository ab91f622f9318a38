/*
 * Checks the catalogue that turns a text list of characters and bopomofo readings into numbered
 * labels. Labels are sorted and numbered across the whole list, while the candidates of a
 * character keep the order of its lines. The tests vary line order, line ends, signature and
 * composition to show what may change these numbers, and then cover rejected lines, tone digits
 * and loading from disk.
 */
#include "support/MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

using Strings = std::vector<std::string>;
using Indices = std::vector<int>;

std::string crlf(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// 行 lists ㄒㄧㄥˊ before ㄏㄤˊ in the file, and these sort to labels 3 and 2, hence the candidates {3,
// 2}. The six labels run from 0 to 5, so -1 and 6 give nothing.
TEST(MandarinPolyphoneCatalog, SortsLabelsByScalarsAndKeepsFileOrderPerCharacter) {
    const MandarinPolyphoneCatalog catalog(polyphonicCharsText());
    EXPECT_EQ(catalog.chars(), (Strings{"行", "好", "长"}));
    EXPECT_EQ(catalog.labels(), (Strings{"ㄏㄠˇ", "ㄏㄠˋ", "ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄤˇ", "ㄔㄤˊ"}));
    EXPECT_EQ(catalog.candidatesByChar().at("行"), (Indices{3, 2}));
    EXPECT_EQ(catalog.candidatesByChar().at("好"), (Indices{1, 0}));
    EXPECT_EQ(catalog.candidatesByChar().at("长"), (Indices{5, 4}));
    EXPECT_EQ(catalog.charIndex().at("长"), 2);
    EXPECT_EQ(catalog.candidates("好"), (Indices{1, 0}));
    EXPECT_FALSE(catalog.candidates("你"));
    EXPECT_EQ(catalog.bopomofo(3), "ㄒㄧㄥˊ");
    EXPECT_EQ(catalog.bopomofoDigitForm(3), "ㄒㄧㄥ2");
    EXPECT_FALSE(catalog.bopomofo(-1));
    EXPECT_FALSE(catalog.bopomofo(6));

    // A reading written decomposed sorts as its composed form: ü (U+00FC) after v.
    const MandarinPolyphoneCatalog composed("甲 u\xCC\x88\n甲 v\n乙 v\r\n乙 v\r\n");
    // Sorted as written, u plus the combining mark would come before v and swap the two labels.
    EXPECT_EQ(composed.labels(), (Strings{"v", "ü"}));
    EXPECT_EQ(composed.candidatesByChar().at("甲"), (Indices{1, 0}));
    EXPECT_EQ(composed.candidatesByChar().at("乙"), (Indices{0})); // a repeated reading counts once

    // Saved after a UTF-8 signature, with CR LF line ends, or without the last line end: the
    // same catalogue, whether the first line is a comment or a reading.
    for (const std::string& text :
         {"\xEF\xBB\xBF" + polyphonicCharsText(), "\xEF\xBB\xBF" + polyphonicCharsText().substr(polyphonicCharsText().find('\n') + 1),
          crlf(polyphonicCharsText()), polyphonicCharsText().substr(0, polyphonicCharsText().size() - 1)}) {
        // The second text lacks its comment line, so the signature stands right before 行 and would
        // spoil column 1 if it were not removed.
        const MandarinPolyphoneCatalog edited(text);
        EXPECT_EQ(edited.chars(), catalog.chars()) << text.substr(0, 8);
        EXPECT_EQ(edited.labels(), catalog.labels());
        EXPECT_EQ(edited.candidatesByChar(), catalog.candidatesByChar());
    }

    // Line order moves candidates, never labels.
    const MandarinPolyphoneCatalog reordered("长 ㄓㄤˇ\n好 ㄏㄠˇ\n行 ㄏㄤˊ\n长 ㄔㄤˊ\n好 ㄏㄠˋ\n行 ㄒㄧㄥˊ\n");
    // Label numbers are also the score columns of the fixture model, so they must not depend on
    // line order. 行 now lists label 2 first, since its ㄏㄤˊ line comes first.
    EXPECT_EQ(reordered.labels(), catalog.labels());
    EXPECT_EQ(reordered.chars(), (Strings{"长", "好", "行"}));
    EXPECT_EQ(reordered.candidatesByChar().at("行"), (Indices{2, 3}));
}

TEST(MandarinPolyphoneCatalog, RejectsMalformedLines) {
    // Comments, empty lines and lines of blanks are skipped, and a list with nothing else is valid
    // and empty.
    const MandarinPolyphoneCatalog empty("# nothing\n\n   \r\n");
    EXPECT_TRUE(empty.chars().empty());
    EXPECT_TRUE(empty.labels().empty());

    // One bad line rejects the whole text, even after a good one. The message quotes the line or
    // the column without its line end.
    const struct {
        std::string text, message;
    } cases[] = {
        {"行 ㄒㄧㄥˊ\n行\n", "expected '<hanzi><sep><bopomofo>', got '行'"},
        {"行人\tㄒㄧㄥˊ\n", "expected single hanzi in column 1, got '行人'"},
    };
    for (const auto& c : cases) {
        const auto error = thrownError<MandarinPolyphoneCatalog::LoadError>([&] { MandarinPolyphoneCatalog catalog(c.text); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), "POLYPHONIC_CHARS.txt parse error: " + c.message);
    }
}

// The tone mark at the end is replaced by its digit. A reading without a mark is first tone and
// gains a 1, but an empty reading stays empty.
TEST(MandarinPolyphoneCatalog, ToneDigitForm) {
    const struct {
        std::string reading, digits;
    } cases[] = {
        {"ㄏㄠˇ", "ㄏㄠ3"}, {"ㄏㄤˊ", "ㄏㄤ2"}, {"ㄏㄠˋ", "ㄏㄠ4"}, {"ㄌㄜ˙", "ㄌㄜ5"}, {"ㄓㄨㄥ", "ㄓㄨㄥ1"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(c.reading), c.digits) << c.reading;
}

TEST(MandarinPolyphoneCatalog, LoadsTheFile) {
    tolvek::testing::TempDir dir;
    writeFile(dir.file("POLYPHONIC_CHARS.txt"), polyphonicCharsText());
    EXPECT_EQ(MandarinPolyphoneCatalog::load(dir.file("POLYPHONIC_CHARS.txt")).labels().size(), 6u);
    EXPECT_THROW(MandarinPolyphoneCatalog::load(dir.file("absent.txt")), std::filesystem::filesystem_error);
}

} // namespace
} // namespace kelvane::testing
