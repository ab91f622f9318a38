/*
 * Checks that jsonInteger() and jsonInteger32() judge a JSON number by its value and not its
 * spelling, giving nullopt for fractions, values out of range and other JSON types.
 */
#include "speech/Shared/JSONInteger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {
namespace {

// Numbers as JSON texts, the way Python's json module and other writers put them down.
TEST(JSONInteger, TakesWholeNumbersHoweverWrittenAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> whole;
        std::optional<std::int32_t> whole32;
    };
    // 5.6e1 and 5600e-2 both come to 56. 2147483648.0 is one past the int32 range, so only the
    // 64-bit result is set, while -2147483648.0 is the lowest int32 and fits both.
    const std::vector<Case> cases = {
        {"56", 56, 56},
        {"56.0", 56, 56},
        {"5.6e1", 56, 56},
        {"5600e-2", 56, 56},
        {"-0.0", 0, 0},
        {"-7.0", -7, -7},
        {"2147483648.0", 2147483648, std::nullopt},
        {"-2147483648.0", -2147483648, -2147483647 - 1},
        {"9223372036854775807", INT64_MAX, std::nullopt},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"-9.223372036854775808e18", INT64_MIN, std::nullopt},
        // 2^63 is the first double past the range; digits past it cannot be an integer.
        {"9.223372036854775808e18", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt},
        {"1e300", std::nullopt, std::nullopt},
        {"56.5", std::nullopt, std::nullopt},
        {"1e-05", std::nullopt, std::nullopt},
        {"\"56\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[56]", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto value = nlohmann::json::parse(c.text);
        EXPECT_EQ(jsonInteger(value), c.whole) << c.text;
        EXPECT_EQ(jsonInteger32(value), c.whole32) << c.text;
        // ordered_json is a different type from json, so this also shows that jsonInteger()
        // accepts either.
        EXPECT_EQ(jsonInteger(nlohmann::ordered_json::parse(c.text)), c.whole) << c.text << " (keys kept in order)";
    }
}

} // namespace
} // namespace kelvane
