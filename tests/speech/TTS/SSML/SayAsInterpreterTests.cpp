/*
 * Checks the spoken English that SayAsInterpreter::interpret gives for a text, a kind such as
 * "cardinal" or "date", and an optional format. Tables of cases go through one helper that
 * compares each reading with the expected words. The year table also runs every entry through
 * SSMLProcessor as a say-as element, and some entries through EnglishTextNormalizer, so the three
 * must agree. Many rows pin what comes back when the content can't be read, which differs from
 * kind to kind.
 */
#include "speech/TTS/SSML/SayAsInterpreter.h"
#include "speech/TTS/SSML/SSMLProcessor.h"
#include "speech/TTS/Shared/EnglishTextNormalizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace kelvane;

namespace {

// One row of a table: what is read, how, and the exact words expected, blanks and hyphens
// included.
struct Case {
    const char* kind;
    const char* content;
    // An empty {} in a row means that no format is given, which is not the same as naming one:
    // "2024-03-05" is read as a date with "ymd" but comes back unchanged without it.
    std::optional<std::string> format;
    const char* expected;
};

void expectReadings(const std::initializer_list<Case>& cases) {
    for (const Case& c : cases) {
        // The call takes the content before the kind, the reverse of the order in a Case. A
        // mismatch doesn't stop the loop, so the message names the row by kind, content and
        // format.
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.expected)
            << c.kind << " of \"" << c.content << "\" (" << c.format.value_or("no format") << ")";
    }
}

} // namespace

// The kind matches despite capitals and surrounding blanks, as " Cardinal " shows. A leading
// hyphen is a minus sign and commas between digits are dropped, so "1,234" reads as 1234.
TEST(SayAsInterpreter, CardinalsFollowTheEnglishSpellOutRules) {
    expectReadings({
        {"cardinal", "101", {}, "one hundred one"},
        {"cardinal", "-5", {}, "minus five"},
        {"cardinal", "21", {}, "twenty-one"},
        {"cardinal", "0", {}, "zero"},
        {"cardinal", "1,234", {}, "one thousand two hundred thirty-four"},
        {"number", "7", {}, "seven"},
        {" Cardinal ", "12", {}, "twelve"},
        {"cardinal", "  42\t", {}, "forty-two"},
        // A hyphen inside, or a value beyond 64 bits, is not an integer: the trimmed text.
        {"cardinal", " 5-6 ", {}, "5-6"},
        {"cardinal", "99999999999999999999", {}, "99999999999999999999"},
        {"cardinal", "abc", {}, "abc"},
    });
}

// Digits after the point are read one by one with their zeros, so "-2.05" ends in "zero five".
// "-0.5" must keep its "minus" although its whole part is zero.
TEST(SayAsInterpreter, CardinalWithOneDecimalPointReadsTheDecimal) {
    // Dropping the point would read "3.5" as thirty-five, another number.
    expectReadings({
        {"cardinal", "3.5", {}, "three point five"},
        {"cardinal", "3.14", {}, "three point one four"},
        {"cardinal", "-2.05", {}, "minus two point zero five"},
        {"cardinal", "-0.5", {}, "minus zero point five"},
        {"cardinal", "1,234.5", {}, "one thousand two hundred thirty-four point five"},
        // Not one point between digits: the integer reading of the digits, as before.
        {"cardinal", "1.2.3", {}, "one hundred twenty-three"},
        {"cardinal", "3.", {}, "three"},
    });
}

// Only the last word of a number takes the ordinal form: 111 gives "one hundred eleventh". Letters
// after the digits, as in "21st", don't matter, and content with no digits comes back as written.
TEST(SayAsInterpreter, OrdinalsAndYears) {
    expectReadings({
        {"ordinal", "21st", {}, "twenty-first"},
        {"ordinal", "11", {}, "eleventh"},
        {"ordinal", "111", {}, "one hundred eleventh"},
        {"ordinal", "112", {}, "one hundred twelfth"},
        {"ordinal", "113", {}, "one hundred thirteenth"},
        {"ordinal", "20", {}, "twentieth"},
        {"ordinal", "1000", {}, "one thousandth"},
        {"ordinal", "100", {}, "one hundredth"},
        {"ordinal", "0", {}, "zeroth"},
        {"ordinal", "22", {}, "twenty-second"},
        {"ordinal", "24", {}, "twenty-fourth"},
        {"ordinal", "first", {}, "first"},
        {"year", "2000", {}, "two thousand"},
        {"year", "2007", {}, "two thousand seven"},
        {"year", "2010", {}, "twenty ten"},
        {"year", "1800", {}, "eighteen hundred"},
        {"year", "1984", {}, "nineteen eighty-four"},
        {"year", "1905", {}, "nineteen oh five"},
        {"year", "999", {}, "nine hundred ninety-nine"},
        {"year", "10000", {}, "ten thousand"},
        // No readable number: the content exactly as it came.
        {"year", " soon ", {}, " soon "},
    });
}

TEST(SayAsInterpreter, YearsOfEveryShapeReadAsTheEnglishRulesReadThem) {
    // The first ten of a thousand are numbers; round hundreds say "hundred"; one to nine after
    // the hundreds say "oh"; outside four digits a year is a cardinal.
    const std::pair<const char*, const char*> years[] = {
        {"1000", "one thousand"},
        {"1001", "one thousand one"},
        {"1005", "one thousand five"},
        {"1009", "one thousand nine"},
        {"1010", "ten ten"},
        {"1066", "ten sixty-six"},
        {"1100", "eleven hundred"},
        {"1105", "eleven oh five"},
        {"1800", "eighteen hundred"},
        {"1900", "nineteen hundred"},
        {"1905", "nineteen oh five"},
        {"1984", "nineteen eighty-four"},
        {"1999", "nineteen ninety-nine"},
        {"2000", "two thousand"},
        {"2005", "two thousand five"},
        {"2009", "two thousand nine"},
        {"2010", "twenty ten"},
        {"2024", "twenty twenty-four"},
        {"2099", "twenty ninety-nine"},
        {"2100", "twenty-one hundred"},
        {"3000", "three thousand"},
        {"3005", "three thousand five"},
        {"3010", "thirty ten"},
        {"9999", "ninety-nine ninety-nine"},
        {"999", "nine hundred ninety-nine"},
        {"10", "ten"},
        {"0", "zero"},
        {"10000", "ten thousand"},
        {"10005", "ten thousand five"},
    };
    // Takes its text by value, so the caller's reading keeps its hyphens: "ninety-nine
    // ninety-nine" yields a copy reading "ninety nine ninety nine".
    const auto spaced = [](std::string text) {
        for (char& c : text)
            if (c == '-') c = ' ';
        return text;
    };
    for (const auto& [year, words] : years) {
        const std::string reading = SayAsInterpreter::interpret(year, "year", std::nullopt);
        EXPECT_EQ(reading, words) << year;
        // The element has no format attribute, so this path has to match the direct call above
        // with std::nullopt.
        EXPECT_EQ(SSMLProcessor::process(std::string("<say-as interpret-as=\"year\">") + year + "</say-as>").text, words) << year;
        // The fallback rules read four digits from 1000 to 2099 as a year and other numbers as
        // cardinals, with spaces for hyphens.
        const long value = std::stol(year);
        // From 2100 to 9999 the two readers can differ: 2100 is "twenty-one hundred" here but a
        // plain cardinal to the fallback rules. Values under 1000 or over 9999 are cardinals for
        // both, so they are compared too.
        if (value < 2100 || value > 9999) {
            EXPECT_EQ(EnglishTextNormalizer::normalize(std::string("in ") + year), "in " + spaced(reading)) << year;
        }
    }
}

// Spelling out puts one space between characters, and a blank counts as a character, so "a b"
// comes out with three spaces. A combining accent stays with its letter. Digits and telephone skip
// everything but digits, so content without one gives an empty reading, not the content.
TEST(SayAsInterpreter, CharactersDigitsAndTelephone) {
    expectReadings({
        {"characters", "ABC", {}, "A B C"},
        {"spell-out", "a b", {}, "a   b"},
        {"characters", "e\u0301t\u00e9", {}, "e\u0301 t \u00e9"},
        {"digits", "4a2", {}, "four two"},
        {"digits", "none", {}, ""},
        {"telephone", "(555) 123-4567", {}, "five five five one two three four five six seven"},
        {"telephone", "n/a", {}, ""},
    });
}

// The format sets both how the parts are taken and the order they are spoken in, and its case
// doesn't matter. With none, or an unknown one, the order is month, day, year, and a fourth part
// is ignored. Month 13, or fewer parts than the format needs, returns the content.
TEST(SayAsInterpreter, DatesByFormat) {
    expectReadings({
        {"date", "12/25/2024", {}, "December twenty-fifth twenty twenty-four"},
        {"date", "2024-03-05", "ymd", "twenty twenty-four March fifth"},
        {"date", "2024-03-05", {}, "2024-03-05"},
        {"date", "05/03/2024", "DMY", "fifth March twenty twenty-four"},
        {"date", "3/5", "md", "March fifth"},
        {"date", "5/3", "dm", "fifth March"},
        {"date", "13/01", "md", "13/01"},
        {"date", "1999", "y", "nineteen ninety-nine"},
        {"date", "7", "m", "July"},
        {"date", "7", "d", "seventh"},
        {"date", "7", "mdy", "7"},
        {"date", "3/5/2024/9", "other", "March fifth twenty twenty-four"},
        {"date", "no date", {}, "no date"},
    });
}

// A colon makes a clock time and the marks ' and " make a duration. Clock seconds are dropped, so
// "7:00:30" is still "seven o'clock", and minutes from 1 to 9 take "oh". A duration of zero comes
// back as written.
TEST(SayAsInterpreter, ClockTimesAndDurations) {
    expectReadings({
        {"time", "9:30", {}, "nine thirty"},
        {"time", "9:05", {}, "nine oh five"},
        {"time", "12:00", {}, "twelve o'clock"},
        {"time", "7:00", {}, "seven o'clock"},
        {"time", "7:00:30", {}, "seven o'clock"},
        {"time", "7", {}, "7"},
        {"time", "7:x", {}, "7:x"},
        {"time", "5'30\"", {}, "five minutes thirty seconds"},
        {"time", "1'", {}, "one minute"},
        {"time", "1\"", {}, "one second"},
        {"time", "0'0\"", {}, "0'0\""},
    });
}

// Denominators 2 and 4 have their own words, while the others use the ordinal. The plural follows
// any numerator but 1, so zero gives "zero fifths". A blank or a plus sign sets off a whole
// number, and a zero denominator or a second slash returns the content.
TEST(SayAsInterpreter, Fractions) {
    expectReadings({
        {"fraction", "1/2", {}, "one half"},
        {"fraction", "3/2", {}, "three halves"},
        {"fraction", "1/4", {}, "one quarter"},
        {"fraction", "3/4", {}, "three quarters"},
        {"fraction", "3/8", {}, "three eighths"},
        {"fraction", "1/3", {}, "one third"},
        {"fraction", "0/5", {}, "zero fifths"},
        {"fraction", "1 1/2", {}, "one and one half"},
        {"fraction", "1+1/2", {}, "one and one half"},
        // The right number in an odd form, kept as it is.
        {"fraction", "5/1", {}, "five firsts"},
        {"fraction", "1/0", {}, "1/0"},
        {"fraction", "1/2/3", {}, "1/2/3"},
    });
}

// The blanks around the content must survive here, unlike with an unreadable cardinal, which comes
// back trimmed.
TEST(SayAsInterpreter, UnknownKindGivesTheContentUntouched) {
    expectReadings({
        {"unknown", "  keep me  ", {}, "  keep me  "},
        {"", "12", {}, "12"},
    });
}
