/*
 * Checks how text becomes the id rows and masks that the models read. Preprocessing is tested
 * first as plain string in, tagged string out. Encoding is then tested with the fixture's indexer
 * table, which gives the id of each code point, so expected ids can be worked out by hand. Only
 * encode checks the language; preprocess wraps the text in whatever code it is given.
 */
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"
#include "tests/speech/TTS/Shared/support/ToolWrittenText.h"
#include "tests/speech/TTS/Supertonic3/support/Supertonic3Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::testing {
namespace {

// Each row pins one replacement, and several pin the order of steps. The result is wrapped in the
// language tag and gets a full stop unless it is empty or already ends in a closing mark.
TEST(Supertonic3UnicodeProcessor, PreprocessesAsTheTablesSay) {
    struct Case {
        std::string text;
        std::string lang;
        std::string expected;
    };
    // "Wait !" loses its one blank before the mark, while "a  , b" with two keeps one: blanks are
    // collapsed after that removal, not before. In "i `j" the backtick becomes an apostrophe and
    // then loses the blank before it, giving "i'j".
    const std::vector<Case> cases = {
        {"Hello world", "en", "<en>Hello world.</en>"},
        {"Wait !", "en", "<en>Wait!</en>"},
        {"A \u2014 B", "en", "<en>A - B.</en>"},
        {"A \u2013 B", "en", "<en>A - B.</en>"},
        {"x/y", "en", "<en>x y.</en>"},
        {"\u201CQuoted\u201D", "en", "<en>\"Quoted\"</en>"},
        {"\u2018it\u2019s\u2019", "en", "<en>'it's'</en>"},
        {"e.g., this", "en", "<en>for example, this.</en>"},
        {"i.e., that", "en", "<en>that is, that.</en>"},
        {"3 @ 5", "en", "<en>3 at 5.</en>"},
        {"Line one\n\n  line two", "en", "<en>Line one line two.</en>"},
        {"\u65E5\u672C\u8A9E\u3002", "ja", "<ja>\u65E5\u672C\u8A9E\u3002</ja>"},
        {"\U0001F600\u2665", "en", "<en></en>"},
        {"a_b [c] d|e #f g\u2192h\u2190i `j", "en", "<en>a b c d e f g h i'j.</en>"},
        {"love \u2661\u2606\u00A9 back\\slash", "en", "<en>love backslash.</en>"},
        {"a  , b", "en", "<en>a , b.</en>"},
        {"say \"\"\"hi\"\"", "en", "<en>say \"hi\"</en>"},
        {"it''''s", "en", "<en>it's.</en>"},
        {"sun \u2600 flag \U0001F1E9\U0001F1EA rocket \U0001F680 ok", "en", "<en>sun flag rocket ok.</en>"},
        {"\uFB01ne", "fr", "<fr>fine.</fr>"}, // NFKD splits the ligature
        {"end\u00BB", "de", "<de>end\u00BB</de>"},
        {"(x)", "en", "<en>(x)</en>"},
        {"anything", "xx", "<xx>anything.</xx>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(c.text, c.lang), c.expected) << c.text;

    // Each of the 24 closing marks ends the text without a full stop (curly quotes are
    // straightened and the ellipsis decomposed first).
    const std::vector<std::pair<std::string, std::string>> marks = {
        {".", "."},           {"!", "!"},           {"?", "?"},           {";", ";"},           {":", ":"},
        {",", ","},           {"'", "'"},           {"\"", "\""},         {"\u201C", "\""},     {"\u201D", "\""},
        {"\u2018", "'"},      {"\u2019", "'"},      {")", ")"},           {"]", " "},           {"}", "}"},
        {"\u2026", "..."},    {"\u3002", "\u3002"}, {"\u300D", "\u300D"}, {"\u300F", "\u300F"}, {"\u3011", "\u3011"},
        {"\u3009", "\u3009"}, {"\u300B", "\u300B"}, {"\u203A", "\u203A"}, {"\u00BB", "\u00BB"},
    };
    ASSERT_EQ(marks.size(), 24u);
    for (const auto& [mark, kept] : marks) {
        if (mark == "]") continue; // replaced by a space before the test, so "x" gets its full stop
        EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess("x" + mark, "en"), "<en>x" + kept + "</en>") << mark;
    }
    EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess("x]", "en"), "<en>x.</en>");
}

// Compares two outputs of preprocess instead of fixed strings, so a change to the shared rules
// does not break it as long as both forms still come out equal.
TEST(Supertonic3UnicodeProcessor, ReadsToolWrittenTextAsItsPlainForm) {
    for (const auto& t : toolWrittenTexts())
        EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(t.written, "en"), Supertonic3UnicodeProcessor::preprocess(t.plain, "en"))
            << t.source;
    // The selector after an emoji, which the emoji ranges leave, has no id in the models' indexer.
    EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess("I \u2764\uFE0F it", "en"), "<en>I it.</en>");
}

// A row is always 128 ids wide: shorter text is padded with id 0 and mask 0, longer text is cut.
TEST(Supertonic3UnicodeProcessor, EncodesRowsOf128WithMasks) {
    const Supertonic3UnicodeProcessor processor(fixtureIndexer());
    const auto indexer = fixtureIndexer();

    const auto hello = processor.encode({"Hello world"}, {"en"});
    ASSERT_EQ(hello.ids.size(), 1u);
    ASSERT_EQ(hello.ids[0].size(), 128u);
    const std::string tagged = "<en>Hello world.</en>";
    // The tagged text is ASCII, so byte i is also code point i and can index the table directly.
    // The cast keeps a char from becoming a negative index.
    for (std::size_t i = 0; i < 128; ++i)
        EXPECT_EQ(hello.ids[0][i], i < tagged.size() ? indexer[static_cast<unsigned char>(tagged[i])] : 0) << i;
    ASSERT_EQ(hello.mask.size(), 1u);
    ASSERT_EQ(hello.mask[0].size(), 1u);
    std::vector<float> expectedMask(128, 0.0f);
    // 21 is 4 for the opening tag, 12 for "Hello world." and 5 for the closing tag.
    std::fill_n(expectedMask.begin(), 21, 1.0f);
    EXPECT_EQ(hello.mask[0][0], expectedMask);

    // Unmapped code points: a hole in the table and one beyond its end are -1 in the row.
    const auto unmapped = processor.encode({"a~\u4E00"}, {"en"});
    // The opening tag fills positions 0 to 3, so the text starts at 4. '~' is the hole, and U+4E00
    // is 19968, far beyond the 1000 entries.
    EXPECT_EQ(unmapped.ids[0][4], indexer['a']);
    EXPECT_EQ(unmapped.ids[0][5], -1);
    EXPECT_EQ(unmapped.ids[0][6], -1);

    // 150 code points: all 128 positions used, the closing tag cut off.
    const auto longText = processor.encode({std::string(150, 'a')}, {"en"});
    EXPECT_EQ(longText.mask[0][0], std::vector<float>(128, 1.0f));
    // With tags and full stop the text has 4 + 150 + 1 + 5 = 160 code points, so position 127
    // still falls among the letters.
    EXPECT_EQ(longText.ids[0][127], indexer['a']);

    // Emptied by preprocessing: the bare tags, nine code points.
    const auto empty = processor.encode({"\U0001F600"}, {"en"});
    EXPECT_EQ(std::count(empty.mask[0][0].begin(), empty.mask[0][0].end(), 1.0f), 9);

    // Two texts give two rows in order.
    const auto two = processor.encode({"a", "bb"}, {"en", "na"});
    ASSERT_EQ(two.ids.size(), 2u);
    // "<na>bb.</na>" has 4 + 3 + 5 = 12 code points.
    EXPECT_EQ(std::count(two.mask[1][0].begin(), two.mask[1][0].end(), 1.0f), 12);
}

// Codes must match exactly: a region suffix, upper case and the empty string are all refused. The
// preprocessing table accepts "xx" because it bypasses this check.
TEST(Supertonic3UnicodeProcessor, RefusesUnknownLanguagesBeforeProcessing) {
    const Supertonic3UnicodeProcessor processor(fixtureIndexer());
    for (const char* code : {"fr-CA", "zh", "EN", ""}) {
        try {
            processor.encode({"text"}, {code});
            // Reached only if encode did not throw. It is not fatal, so the remaining codes are
            // still tried.
            ADD_FAILURE() << code;
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.kind(), Supertonic3Error::Kind::unsupportedLanguage) << code;
            // The quotes are part of the search, so the empty code must show up as '' in the
            // message.
            EXPECT_NE(std::string(error.what()).find("'" + std::string(code) + "'"), std::string::npos);
        }
    }
    // "na" is no country or region variant but an accepted code of its own, which the two-row test
    // above uses as well.
    EXPECT_NO_THROW(processor.encode({"text"}, {"na"}));
}

TEST(Supertonic3UnicodeProcessor, MasksOfLengths) {
    // A length beyond the width is capped: 5 at width 3 gives three ones, not a longer row.
    const auto masks = Supertonic3UnicodeProcessor::mask({0, 2, 5}, 3);
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_EQ(masks[0][0], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(masks[1][0], (std::vector<float>{1, 1, 0}));
    EXPECT_EQ(masks[2][0], (std::vector<float>{1, 1, 1}));
    // With no width the row still exists but holds nothing, so callers can index masks[i][0] for
    // every length.
    const auto zeroWidth = Supertonic3UnicodeProcessor::mask({4}, 0);
    ASSERT_EQ(zeroWidth.size(), 1u);
    EXPECT_TRUE(zeroWidth[0][0].empty());
}

} // namespace
} // namespace kelvane::testing
