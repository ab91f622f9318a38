/*
 * Fixes the text that configuration values and rule messages are given. Floating-point values keep
 * a decimal point even when whole, an empty optional reads as none, and an enum prints as its
 * number. Descriptions are built by chained calls that append one setting at a time, and with no
 * settings just the name and empty parentheses remain.
 */
#include "platform/text/ConfigText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace tolvek::text;

namespace {

// The gap between 0 and 2 shows that the underlying value is printed, not the position in the
// list.
enum class Units : int { cpu = 0, all = 2 };

} // namespace

TEST(ConfigText, EachKindOfSettingHasItsText) {
    EXPECT_EQ(settingText(true), "true");
    EXPECT_EQ(settingText(false), "false");
    EXPECT_EQ(settingText(-3), "-3");
    EXPECT_EQ(settingText(std::int64_t{1} << 40), "1099511627776");
    EXPECT_EQ(settingText(0.5f), "0.5");
    EXPECT_EQ(settingText(1800.0), "1800.0");
    EXPECT_EQ(settingText(Units::all), "2");
    EXPECT_EQ(settingText(std::string("dev.tolvek")), "dev.tolvek");
    EXPECT_EQ(settingText("literal"), "literal");
    EXPECT_EQ(settingText(std::optional<double>()), "none");
    EXPECT_EQ(settingText(std::optional<std::int64_t>(7)), "7");
    EXPECT_EQ(settingText(std::vector<std::int64_t>{1, 24, 70}), "[1, 24, 70]");
    EXPECT_EQ(settingText(std::vector<std::string>{}), "[]");
}

TEST(ConfigText, DescriptionsAndRuleMessagesReadAsOneLine) {
    EXPECT_EQ(ConfigText("Empty").str(), "Empty()");
    EXPECT_EQ(ConfigText("Sample").field("rate", 16000).field("gain", 0.25).text("mode", "fast").presence("sink", false).str(),
              "Sample(rate=16000, gain=0.25, mode=fast, sink=none)");
    EXPECT_EQ(ruleText("Sample.rate", "at least 1", 0), "Sample.rate must be at least 1, got 0");
}
