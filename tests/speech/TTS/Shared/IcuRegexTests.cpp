#include "speech/TTS/Shared/IcuRegex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvane {
namespace {

using Groups = std::vector<std::string>;

// Every match replaced by what the transform gives, a match it gives nothing for left as it
// was, the text around and between the matches kept, across scalars of every length.
TEST(IcuRegex, ReplacesEveryMatchAndKeepsTheTextAround) {
    const IcuRegex digits("([0-9]+)");
    const auto bracketed = [](const Groups& g) -> std::optional<std::string> {
        if (g[1] == "0") return std::nullopt;
        return "[" + g[1] + "]";
    };
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"no digits", "no digits"},
        {"12", "[12]"},
        {"a1b22c333", "a[1]b[22]c[333]"},
        {"0 and 7 and 0", "0 and [7] and 0"},
        {"\u00E9t\u00E9 4 \U0001F600 5 \u65E5\u672C 6", "\u00E9t\u00E9 [4] \U0001F600 [5] \u65E5\u672C [6]"},
    };
    for (const Case& c : cases) EXPECT_EQ(digits.replacingMatches(c.text, bracketed), c.expected) << c.text;

    // The transforms run from the last match to the first.
    std::string order;
    digits.replacingMatches("1 2 3", [&](const Groups& g) -> std::optional<std::string> {
        order += g[1];
        return g[1];
    });
    EXPECT_EQ(order, "321");

    // A text of many matches (a table of figures) comes back whole.
    std::string table, expected;
    for (int i = 0; i < 20000; ++i) {
        table += std::to_string(i % 10) + " ";
        expected += (i % 10 == 0 ? std::string("0") : "[" + std::to_string(i % 10) + "]") + " ";
    }
    EXPECT_EQ(digits.replacingMatches(table, bracketed), expected);
}

} // namespace
} // namespace kelvane
