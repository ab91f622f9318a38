#include "platform/text/UnicodeText.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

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
