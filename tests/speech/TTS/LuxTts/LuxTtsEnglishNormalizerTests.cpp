/*
 * Checks the English text normaliser, which rewrites digits, money, fractions, percentages and
 * abbreviations as words. Most cases send one input through the whole `normalize` chain and
 * compare after `squeezed`, so they fix the words but not the spacing. A separate test compares
 * raw output, blanks included, and calls single passes directly. Number builders are checked on
 * their own too, because the full chain can choose another reading for the same value.
 */
#include "speech/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelvane;
namespace N = LuxTtsEnglishNormalizer;

namespace {

// Blank runs collapsed and ends trimmed: the passes leave doubled blanks around numbers.
std::string squeezed(const std::string& text) {
    // A blank is kept only after a non-blank character, so "  one  dollar " becomes "one dollar".
    // Tabs and line breaks pass through unchanged.
    std::string out;
    for (const char c : text)
        if (!(c == ' ' && (out.empty() || out.back() == ' '))) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

} // namespace

TEST(LuxTtsEnglishNormalizer, ReadsTheTableOfCases) {
    struct Case {
        const char* input;
        const char* expected; // after squeezing blanks
    };
    // Neighbouring rows mark the edges of a rule. "$1.5" is fifty cents but "$1.05" five, so one
    // decimal digit counts as tens. "1,234" loses its comma and is then read in pairs, while 2000,
    // 2005 and 3000 are read as thousands. The 21-digit row is too long for a 64-bit integer and
    // is read digit by digit.
    const std::vector<Case> cases = {
        {"Plain words stay.", "Plain words stay."},
        {"Mr. X", "mister. X"},
        {"MRS Smith and Mrs Jones", "misess Smith and misess Jones"},
        {"co-op", "company-op"},
        {"5 ft", "five fort"},
        {"btw etc", "by the way et cetera"},
        {"$5.50", "five dollars, fifty cents"},
        {"$1", "one dollar"},
        {"$0.01", "one cent"},
        {"$0", "zero dollars"},
        {"$1.5", "one dollar, fifty cents"},
        {"$1.05", "one dollar, five cents"},
        {"\xC2\xA3"
         "1,000",
         "one thousand pounds"},
        {"1/2", "one half"},
        {"3/4", "three quarters"},
        {"1/3", "one third"},
        {"5/2", "five halves"},
        {"2/3", "two third"},
        // the fraction characters as their digits: alone, after a whole number, glued to a word
        {"\u00BD cup", "one half cup"},
        {"1\u00BD cups", "one and one half cups"},
        {"\u00BE", "three quarters"},
        {"\u215Ein", "seven eighth in"},
        {"50%", "fifty percent"},
        {"3.5%", "three point five percent"},
        {"3.14", "three point one four"},
        {"21st", "twenty-first"},
        {"112th", "one hundred twelfth"},
        {"21th", "twenty-first"},
        {"2000", "two thousand"},
        {"2005", "two thousand five"},
        {"1905", "nineteen oh five"},
        {"1900", "nineteen hundred"},
        {"2010", "twenty ten"},
        {"3000", "three thousand"},
        {"1,234", "twelve thirty-four"},
        {"1234567", "one million, two hundred thirty-four thousand, five hundred sixty-seven"},
        {"123456789012345678901",
         "one two three four five six seven eight nine zero one two three four five six seven eight nine zero one"},
    };
    for (const auto& c : cases) EXPECT_EQ(squeezed(N::normalize(c.input)), c.expected) << c.input;
    // The largest value still reads as a number, through repeated scales.
    EXPECT_EQ(squeezed(N::normalize("9223372036854775807")),
              "nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, thirty-six billion, eight "
              "hundred fifty-four million, seven hundred seventy-five thousand, eight hundred seven");
}

// Numbers inside runs of digits, points, commas and letters are read from where the run starts,
// and a run of digits as long as a line of a data dump reads one digit after another.
TEST(LuxTtsEnglishNormalizer, ReadsNumbersInsideLongRuns) {
    // Owning strings, because several inputs are temporaries joined at run time; a `const char*`
    // into them would dangle.
    struct Case {
        std::string input;
        std::string expected; // after squeezing blanks
    };
    // 500 rounds of four words match the 2000 digits below. The last blank goes because squeezed
    // text never ends in one.
    std::string spelled;
    for (int i = 0; i < 500; ++i) spelled += "seven seven seven seven ";
    spelled.pop_back();
    // Matching runs left to right: "1.2.3%" gives up "1.2" first, leaving a bare point and "3%". A
    // comma between digits vanishes, so "2,5" is 25, but one beside a letter or at the end stays.
    const std::vector<Case> cases = {
        {".5%", ". five percent"},
        {"1.2.3%", "one point two . three percent"},
        {"2,5%,", "twenty-five percent,"},
        {"a,1,234", "a, twelve thirty-four"},
        {"v2.1.3", "v two point one . three"},
        {"12/34/56", "twelve thirty-fourth / fifty-six"},
        {"x21st", "x twenty-first"},
        {"1,000,000 and 7,", "one million and seven ,"},
        {std::string(2000, '7'), spelled},
        {std::string(2000, '7') + "%", spelled + " percent"},
        // A numerator no number holds was read as zero.
        {std::string(2000, '7') + "/7", spelled + " / seven"},
        {std::string(2000, '7') + "th", spelled + " th"},
    };
    // The message is cut to 40 characters so a failing 2000-digit row stays readable.
    for (const auto& c : cases) EXPECT_EQ(squeezed(N::normalize(c.input)), c.expected) << c.input.substr(0, 40);
}

TEST(LuxTtsEnglishNormalizer, KeepsItsExactBlanksAndPunctuation) {
    // The blanks around each replacement keep it from fusing with a neighbouring word.
    EXPECT_EQ(N::normalize("$0"), " zero dollars ");
    EXPECT_EQ(N::normalize("1/2"), " one half ");
    EXPECT_EQ(N::normalize("21st"), " twenty-first ");
    // Two points make no amount, so the digits stay as they are and only the unit is added.
    EXPECT_EQ(N::expandDollars("1.2.3"), " 1.2.3 dollars ");
    EXPECT_EQ(N::mapPunctuations("a\xE2\x80\xA6 b... c\xC2\xB7\xC2\xB7\xC2\xB7 d\xE3\x83\xBB\xE3\x83\xBB\xE3\x83\xBB e\xE2\x8B\xAF"),
              "a\xE2\x80\xA6 b\xE2\x80\xA6 c\xE2\x80\xA6 d\xE2\x80\xA6 e\xE2\x80\xA6");
    EXPECT_EQ(N::mapPunctuations("\xE2\x80\x9Chi\xE2\x80\x9D \xE2\x80\x98x\xE2\x80\x99\xEF\xBC\x8C\xE3\x80\x82"), "\"hi\" 'x',.");
    EXPECT_EQ(N::normalize("1st"), " first ");
}

TEST(LuxTtsEnglishNormalizer, BuildsCardinalsAndOrdinals) {
    EXPECT_EQ(N::cardinalWords(42), "forty-two");
    EXPECT_EQ(N::cardinalWords(-7), "minus seven");
    // `normalize` reads the same value as "twelve thirty-four"; the pairing is not part of this
    // function.
    EXPECT_EQ(N::cardinalWords(1234), "one thousand, two hundred thirty-four");
    // Trillion is the largest scale here, so 5 × 10^15 becomes a count of 5000 of them.
    EXPECT_EQ(N::cardinalWords(5000000000000000), "five thousand trillion");
    // Only the last word changes, whether a hyphen or a blank precedes it.
    EXPECT_EQ(N::ordinalize("twenty-one"), "twenty-first");
    EXPECT_EQ(N::ordinalize("one hundred"), "one hundredth");
    EXPECT_EQ(N::ordinalize("twenty"), "twentieth");
    // Text that does not start with a number comes back unchanged.
    EXPECT_EQ(N::ordinalWords("x1"), "x1");
}
