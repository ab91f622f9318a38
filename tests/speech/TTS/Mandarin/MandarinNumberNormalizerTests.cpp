/*
 * Pins how digits in Mandarin text are rewritten as spoken characters. normalize() is checked on
 * whole strings, from dates and clock times through currencies and fractions to plain integers;
 * the number readers cardinal(), decimal() and digitString() are then checked alone. The same
 * digits read differently by context, so the expected strings also fix which rule gets hold of a
 * number first.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvane::testing {
namespace {

// A more specific form has to win over the plain integer: 2024年 is read digit by digit as 二零二四年,
// while a bare 2024 becomes 二千零二十四. Integers are read in groups of four digits, so 10015 is 1 and
// 0015, giving 一万 and 零一十五; the leading 一 of 十 is dropped for 15 itself but kept here.
TEST(MandarinNumberNormalizer, RewritesEachRuleOfThePipeline) {
    const struct {
        const char* text;
        const char* normalised;
    } cases[] = {
        // 1-4: dates and years
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024年12月", "二零二四年十二月"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年", "二零二四年"},
        // 5-6: clock times
        {"10:05:30", "十点五分三十秒"},
        {"10:05", "十点五分"},
        {"0:00", "零点零分"},
        // 7-10: currencies
        {"¥12.50", "十二点五元"},
        {"￥8", "八元"},
        {"$3", "三美元"},
        {"€2.05", "二点零五欧元"},
        {"£1.0", "一英镑"},
        // 11-13: percentages, fractions, decimals
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"3.14", "三点一四"},
        // 14: integers
        {"2024", "二千零二十四"},
        {"10", "十"},
        {"15", "十五"},
        {"110", "一百一十"},
        {"105", "一百零五"},
        {"1010", "一千零一十"},
        {"1001", "一千零一"},
        {"10015", "一万零一十五"},
        {"100000001", "一亿零一"},
        {"100000000", "一亿"},
        {"10001000", "一千万一千"},
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"99999999999999999999", "99999999999999999999"},         // beyond 64 bits: left as digits
        {"\xEF\xBC\x91\xEF\xBC\x92", "\xEF\xBC\x91\xEF\xBC\x92"}, // full-width digits match but are no 64-bit integer
        {"我有3个苹果和1.5斤梨", "我有三个苹果和一点五斤梨"},
        {"没有数字的句子。", "没有数字的句子。"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.text), c.normalised) << c.text;
}

TEST(MandarinNumberNormalizer, ReadsCardinalsDecimalsAndDigitStrings) {
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(0), "零");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-12), "负十二");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(2000), "二千");
    // Sixteen digits are the most that are read with units. One more, and the number is read digit
    // by digit, as the next line shows.
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(9999999999999999), "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(10000000000000000), "一零零零零零零零零零零零零零零零零");
    // The most negative value is read from its unsigned magnitude, never negated in the
    // signed type.
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::min()),
              "负九二二三三七二零三六八五四七七五八零八");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::max()), "九二二三三七二零三六八五四七七五八零七");

    // Trailing zeros of the fraction go, and the point goes with them if nothing is left: 12.50
    // becomes 十二点五 and 0.000 becomes 零. Zeros inside stay, as in 2.05.
    EXPECT_EQ(MandarinNumberNormalizer::decimal("12.50"), "十二点五");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("3"), "三");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("3."), "三");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("0.000"), "零");
    EXPECT_EQ(MandarinNumberNormalizer::decimal(".5"), "点五");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("2.05"), "二点零五");

    // A minus sign and a point have readings of their own, and a character without one, such as x,
    // is dropped.
    EXPECT_EQ(MandarinNumberNormalizer::digitString("2024"), "二零二四");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("-1.5x"), "负一点五");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("\xEF\xBC\x97\xD9\xA3"), "七三"); // full-width 7, Arabic-Indic 3
}

} // namespace
} // namespace kelvane::testing
