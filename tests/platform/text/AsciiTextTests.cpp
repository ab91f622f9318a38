#include "platform/text/AsciiText.h"
#include "tests/support/UserLocale.h"

#include <gtest/gtest.h>

#include <clocale>

using tolvek::text::lowercased;
using tolvek::text::trimmed;
using tolvek::text::uppercased;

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

TEST(AsciiText, MapsTheCaseOfIdentifiersTheSameInATurkishLocale) {
    // The C library's case maps in tr_TR leave "I" and "i" as they are.
    const tolvek::testing::UserLocale turkish("tr_TR.UTF-8");
    EXPECT_EQ(lowercased("IT-DEVICE-ID"), "it-device-id");
    EXPECT_EQ(uppercased("cpu_and_gpu-it"), "CPU_AND_GPU-IT");
    EXPECT_EQ(uppercased("\xC3\xA9t\xC3\xA9"), "\xC3\xA9T\xC3\xA9"); // été: only the t changes
    EXPECT_EQ(lowercased('I'), 'i');
    EXPECT_EQ(uppercased('i'), 'I');
    EXPECT_EQ(uppercased('\xB1'), '\xB1');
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
