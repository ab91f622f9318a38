#include "platform/text/AsciiText.h"

#include <gtest/gtest.h>

#include <clocale>

using tolvek::text::lowercased;
using tolvek::text::trimmed;

TEST(AsciiText, LowerCasesOnlyAsciiLettersWhateverTheLocale) {
    // A Latin-1 locale would lower-case byte 0xC9 on its own, breaking the UTF-8 "É".
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const std::pair<std::string, std::string> cases[] = {
        {"Switch-Input", "switch-input"},
        {"ORG.Example.Helper", "org.example.helper"},
        {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"}, // ÉTÉ: only the T changes
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(lowercased(input), expected) << input;
    std::setlocale(LC_CTYPE, "C");
}

TEST(AsciiText, TrimsTheGivenCharactersAtBothEndsOnly) {
    struct Case {
        std::string input;
        std::string characters;
        std::string expected;
    };
    const Case cases[] = {
        {" \t Name = Value \r\n", " \t\r\n", "Name = Value"},
        {"\n\n", " \t\r\n", ""},
        {"", " \t\r\n", ""},
        {"--a-b--", "-", "a-b"},
        {"\va\v", " \t\r\n", "\va\v"}, // not in the set: kept
    };
    for (const auto& c : cases) EXPECT_EQ(trimmed(c.input, c.characters), c.expected) << c.input;
    EXPECT_EQ(trimmed("  both ends \n"), "both ends");
}
