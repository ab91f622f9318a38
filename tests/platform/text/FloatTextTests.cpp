/*
 * Checks number text in both directions: doubles and floats written with few digits and a fixed
 * switch to exponents, and C notation read back strictly. Reading takes the whole input or
 * nothing, and gives the same answer whatever locale is in place.
 */
#include "platform/text/FloatText.h"

#include "tests/support/UserLocale.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <cmath>
#include <limits>

using tolvek::text::parseCDouble;
using tolvek::text::parseCFloat;
using tolvek::text::swiftText;

// Plain notation reaches down to 0.0001 and up to 2^53 - 1; 0.00001 and 2^53 itself already take
// an exponent. Plain whole numbers end in .0, while 1e+16 has no fraction.
TEST(FloatText, DoubleMatchesSwiftDescriptions) {
    const std::pair<double, const char*> cases[] = {
        {4.0, "4.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1e16, "1e+16"},
        {16777216.0, "16777216.0"},
        {123456789.0, "123456789.0"},
        {9007199254740991.0, "9007199254740991.0"},
        {9007199254740992.0, "9.007199254740992e+15"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(swiftText(value), expected);
}

// A float switches to an exponent at 2^24, so 16777216 prints differently here than as a double.
TEST(FloatText, FloatUsesItsOwnShortestDigitsAndLimit) {
    const std::pair<float, const char*> cases[] = {
        {0.07071068f, "0.07071068"},
        {0.1f, "0.1"},
        {4.0f, "4.0"},
        {16777215.0f, "16777215.0"},
        {16777216.0f, "1.6777216e+07"},
        {1e-5f, "1e-05"},
        {std::numeric_limits<float>::infinity(), "inf"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(swiftText(value), expected);
}

TEST(FloatText, ReadsTheCNotationWholeInEveryLocale) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0.5", 0.5},       {"-1.25e-1", -0.125},  {"+2", 2.0},          {"0x1.8p1", 3.0},       {"1E3", 1000.0},
        {".5", 0.5},        {"1,5", std::nullopt}, // the decimal comma of the user's locale is no number here
        {"", std::nullopt}, {" 1", std::nullopt},  {"1 ", std::nullopt}, {"1.5x", std::nullopt}, {"-", std::nullopt},
    };
    for (const char* locale : {"C", "de_DE.UTF-8", "fr_FR.UTF-8", "ar_EG.UTF-8"}) {
        const tolvek::testing::UserLocale user(locale);
        for (const auto& [text, expected] : cases) {
            EXPECT_EQ(parseCDouble(text), expected) << text << " in " << locale;
            // The expected values are all exact in a float, so narrowing them loses nothing.
            EXPECT_EQ(parseCFloat(text), expected ? std::optional<float>(static_cast<float>(*expected)) : std::nullopt)
                << text << " in " << locale;
        }
        // The view has length 2, so the NUL belongs to the input and counts as an unread
        // character.
        EXPECT_EQ(parseCDouble(std::string_view("2\0", 2)), std::nullopt);
        EXPECT_TRUE(std::isinf(*parseCDouble("-Infinity")));
        EXPECT_TRUE(std::isnan(*parseCFloat("nan")));
        // Cleared first because a successful call may leave an old error in place. 1e40 is beyond
        // a float's range and gives infinity with ERANGE, not an empty result.
        errno = 0;
        EXPECT_TRUE(std::isinf(*parseCFloat("1e40")));
        EXPECT_EQ(errno, ERANGE);
    }
}
