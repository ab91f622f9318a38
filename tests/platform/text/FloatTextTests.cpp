#include "platform/text/FloatText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using tolvek::text::swiftText;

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
