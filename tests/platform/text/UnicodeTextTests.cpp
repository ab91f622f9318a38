#include "platform/text/UnicodeText.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

using tolvek::text::composedMarks;
using tolvek::text::unicodeLowercased;

TEST(UnicodeText, LowerCasesEveryScriptTheSameUnderEveryLocale) {
    const std::pair<std::string, std::string> cases[] = {
        {"Hello World", "hello world"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},               // ÉTÉ -> été
        {"\xE1\xBA\x9E", "\xC3\x9F"},                             // capital sharp s -> ß
        {"\xC4\xB0", "i\xCC\x87"},                                // İ -> i + combining dot, not a Turkish i
        {"I", "i"},                                               // not the dotless ı
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"}, // МИР -> мир
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"}, // ΣΟΦΟΣ: final sigma
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},                                 // no case: unchanged
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"}, // invalid UTF-8 becomes U+FFFD
        {"", ""},
    };
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale before = icu::Locale::getDefault();
    for (const char* locale : {"en_US", "tr_TR", "lt_LT"}) {
        icu::Locale::setDefault(icu::Locale(locale), status);
        ASSERT_TRUE(U_SUCCESS(status)) << locale;
        for (const auto& [input, expected] : cases) EXPECT_EQ(unicodeLowercased(input), expected) << locale << ": " << input;
    }
    icu::Locale::setDefault(before, status);
}

TEST(UnicodeText, ComposesMarksAndLeavesComposedTextAsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"cafe\u0301", "caf\u00E9"},
        {"U\u0308ber na\u0308her", "\u00DCber n\u00E4her"},
        {"a\u0323\u0302", "\u1EAD"},            // marks in any order of their classes: ậ
        {"\u30C8\u3099\u30EB", "\u30C9\u30EB"}, // Japanese voicing mark: ド
        {"q\u0301", "q\u0301"},                 // nothing to compose with
        {"\u0958 \u212B", "\u0958 \u212B"},     // composed as written, though not in full composition
        {"\u0915\u093C", "\u0915\u093C"},       // a sequence Unicode never composes
        {"\u0301x", "\u0301x"},                 // a mark that starts the text
        {"a\xFF\u0301", "a\uFFFD\u0301"},       // invalid UTF-8 becomes U+FFFD
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(composedMarks(input), expected) << input;
}
