#include "speech/TTS/Shared/EnglishInitialisms.h"
#include "speech/TTS/Shared/EnglishTextNormalizer.h"
#include "speech/TTS/Shared/NemoTextNormalizer.h"

#include "platform/text/Utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace kelvane;

namespace {

// Stand-ins for the grammar normaliser's C functions. Strings cross the boundary as the real
// ones do: allocated by the grammar, released through its own function.
thread_local std::string lastLanguage;
thread_local int released = 0;

char* copyOf(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

char* rewritesTwo(const char* text, const char* lang) {
    lastLanguage = lang;
    return copyOf(tolvek::text::replaceAll(text, "2", "two"));
}

char* passesThrough(const char* text, const char* lang) {
    lastLanguage = lang;
    return copyOf(text);
}

char* cannotNormalize(const char*, const char* lang) {
    lastLanguage = lang;
    return nullptr;
}

char* givesBrokenUtf8(const char*, const char*) { return copyOf("caf\xC3"); }

void release(char* s) {
    ++released;
    std::free(s);
}

} // namespace

TEST(EnglishTextNormalizer, RulesPutNumbersIntoWords) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"no digits here.", "no digits here."},
        {"at 9:30 pm in the 1990s it cost 3.14 for 2",
         "at nine thirty p m in the nineteen nineties it cost three point one four for two"},
        // Meridiem times.
        {"9:30p.m.", "nine thirty p m"},
        {"12:30 am", "twelve thirty a m"},
        {"12:30a.m.", "twelve thirty a m"},
        {"7:00 PM sharp", "seven o'clock p m sharp"},
        {"13:30 pm", "13:30 pm"},
        // Decades.
        {"the 1990s", "the nineteen nineties"},
        {"the '90s", "the nineties"},
        {"the 80s", "the eighties"},
        {"the 1995s", "the 1995s"},
        {"the 00s", "the 00s"},
        // Round thousands are no decade of hundreds; "1000s" are thousands.
        {"the 3000s", "the three thousands"},
        {"the 2000s", "the two thousands"},
        {"1000s of people", "thousands of people"},
        // Decimals.
        {"3.14", "three point one four"},
        {"pi is 3.14.", "pi is three point one four."},
        // Ordinals: only with the suffix the number takes.
        {"21st", "twenty first"},
        {"the 2nd and 3rd", "the second and third"},
        {"11th 12th 13th", "eleventh twelfth thirteenth"},
        {"21th", "21th"},
        {"11st", "11st"},
        {"112nd", "112nd"},
        // Leading zeros, years, cardinals.
        {"agent 007", "agent zero zero seven"},
        {"in 2024", "in twenty twenty four"},
        {"in 2100", "in two thousand one hundred"},
        // The first ten of a thousand are numbers, never "ten hundred" or "ten oh five".
        {"in 1000", "in one thousand"},
        {"in 1005", "in one thousand five"},
        {"in 1010", "in ten ten"},
        {"in 2005", "in two thousand five"},
        {"999 items", "nine hundred ninety nine items"},
        {"-5", "-five"},
        // Digits inside tokens and numbers with separators stay.
        {"A320 and MP3", "A320 and MP3"},
        {"1,000", "1,000"},
        {"3:45:10", "3:45:10"},
        {"v1.2.3", "v1.2.3"},
        // Beyond 64 bits the readings give digits back: the number stays.
        {"12345678901234567890123", "12345678901234567890123"},
    };
    for (const auto& c : cases) EXPECT_EQ(EnglishTextNormalizer::normalize(c.input), c.expected) << c.input;
}

TEST(EnglishTextNormalizer, FrontendTakesTheGrammarTextWhenItChangedAnything) {
    released = 0;
    // The grammar's text is taken as it is: the rules would have read "3" as well.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("2 cats and 3 dogs", {rewritesTwo, release}), "two cats and 3 dogs");
    EXPECT_EQ(lastLanguage, "en");
    EXPECT_EQ(released, 1);
    // Unchanged by the grammar, or not normalisable by it: the rules run.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("3 dogs in 1990", {rewritesTwo, release}), "three dogs in nineteen ninety");
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("3 dogs", {passesThrough, release}), "three dogs");
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("3 dogs", {cannotNormalize, release}), "three dogs");
    EXPECT_EQ(released, 3);
    // Bytes from the grammar that are not UTF-8 become replacement characters.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("cafe", {givesBrokenUtf8, release}), "caf\uFFFD");
}

TEST(EnglishTextNormalizer, BundledGrammarLeavesTheRulesToRead) {
    // Whatever the bundled English grammar reads, the result holds no digits any more.
    const std::string spoken = EnglishTextNormalizer::normalizeForFrontend("I have 2 cats");
    EXPECT_EQ(spoken.find('2'), std::string::npos) << spoken;
}

TEST(EnglishTextNormalizer, BundledGrammarTextIsTakenAndUnchangedTextGoesToTheRules) {
    // The grammar reads these, so its text is the result.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("I paid $5.50 on Jan 5."),
              "I paid five dollars fifty cents on january fifth.");
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("At 9:05 am, 3/4 left"), "At nine oh five a m, three quarters left");
    // Ranges are left as written by the grammar: the rules read them.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("pages 10-12"), EnglishTextNormalizer::normalize("pages 10-12"));
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("pages 10-12").find_first_of("0123456789"), std::string::npos);
}

TEST(NemoTextNormalizer, LanguagesAndGrammarOutput) {
    using Language = NemoTextNormalizer::Language;
    const char* codes[] = {"en", "zh", "ja", "fr", "es", "de", "hi"};
    for (int i = 0; i < 7; ++i) {
        const Language language(static_cast<Language::Case>(i));
        EXPECT_EQ(language.rawValue(), codes[i]);
        ASSERT_TRUE(Language::fromRawValue(codes[i]));
        EXPECT_EQ(static_cast<int>(*Language::fromRawValue(codes[i])), i);
    }
    EXPECT_FALSE(Language::fromRawValue("EN"));
    EXPECT_FALSE(Language::fromRawValue("en-US"));

    EXPECT_EQ(NemoTextNormalizer::normalize("2 and 2", Language::german, {rewritesTwo, release}), "two and two");
    EXPECT_EQ(lastLanguage, "de");
    EXPECT_EQ(NemoTextNormalizer::normalize("2 stays", Language::hindi, {cannotNormalize, release}), "2 stays");
    // The real normaliser over every language gives a string back; empty text stays empty.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(NemoTextNormalizer::normalize("", static_cast<Language::Case>(i)), "");
}

TEST(EnglishInitialisms, OverridesAndShape) {
    EXPECT_EQ(EnglishInitialisms::letterNameOverrides(), (std::set<std::string>{"AI", "US"}));
    const struct {
        const char* token;
        bool candidate;
    } cases[] = {
        {"NASA", true}, {"US", true},  {"ABCDE", true},    {"A", false},  {"ABCDEF", false}, {"U.S.", false},
        {"Us", false},  {"us", false}, {"\u00c9U", false}, {"A1", false}, {"", false},       {"A\u0301B", false},
    };
    for (const auto& c : cases) EXPECT_EQ(EnglishInitialisms::isCandidate(c.token), c.candidate) << c.token;
}
