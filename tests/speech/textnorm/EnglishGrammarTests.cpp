#include "tests/speech/textnorm/EnglishReading.h"

#include <gtest/gtest.h>

#include <string>

namespace textnorm {
namespace {

using testing::en;

struct Case {
    const char *written, *spoken;
};

void expectAll(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(en(c.written), c.spoken) << c.written;
}

TEST(EnglishGrammar, Cardinals) {
    expectAll(
        {{"0", "zero"},
         {"7", "seven"},
         {"13", "thirteen"},
         {"40", "forty"},
         {"123", "one hundred twenty three"},
         {"100", "one hundred"},
         // Four digits from 1000 to 2099 standing alone are years, as the fallback rules read
         // them (these two read "one thousand" and "one thousand one" before).
         {"1000", "ten hundred"},
         {"1,000", "one thousand"},
         {"1001", "ten oh one"},
         {"2100", "two thousand one hundred"},
         {"9999", "nine thousand nine hundred ninety nine"},
         {"12,345", "twelve thousand three hundred forty five"},
         {"1000000", "one million"},
         {"2,000,005", "two million five"},
         {"999,999,999,999", "nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
                             "thousand nine hundred ninety nine"},
         {"-5", "minus five"},
         {"-1,200", "minus one thousand two hundred"},
         {"-1985", "minus one thousand nine hundred eighty five"},
         {"x 1234567890123", "x one trillion two hundred thirty four billion five hundred sixty seven million eight hundred "
                             "ninety thousand one hundred twenty three"},
         {"999999999999999999", "nine hundred ninety nine quadrillion nine hundred ninety nine trillion nine hundred ninety nine "
                                "billion nine hundred ninety nine million nine hundred ninety nine thousand nine hundred "
                                "ninety nine"},
         // Beyond the spell-out range the number stays as written, as the rules leave it.
         {"1000000000000000000", "1000000000000000000"}});
}

// A leading zero makes a digit string: read digit by digit, whatever its length.
TEST(EnglishGrammar, LeadingZerosAreReadDigitByDigit) {
    expectAll({{"007", "zero zero seven"},
               {"00", "zero zero"},
               {"0", "zero"},
               {"0123456789012345678901", "zero one two three four five six seven eight nine zero one two three four five six seven "
                                          "eight nine zero one"},
               {"Agent 007 arrived on Jan 5", "Agent zero zero seven arrived on january fifth"}});
}

// Years standing alone and decades are read as the fallback rules read them.
TEST(EnglishGrammar, YearsAndDecades) {
    expectAll({{"In 1985 we met", "In nineteen eighty five we met"},
               {"2005", "two thousand five"},
               {"2000", "two thousand"},
               {"2010", "twenty ten"},
               {"1905", "nineteen oh five"},
               {"1900", "nineteen hundred"},
               {"2099", "twenty ninety nine"},
               {"the 1990s", "the nineteen nineties"},
               {"the 80s", "the eighties"},
               {"'90s", "nineties"},
               {"'80s", "eighties"},
               {"the '60s and '70s", "the sixties and seventies"},
               {"30s", "thirties"},
               {"10s", "tens"},
               {"2000s", "two thousands"},
               {"1900s", "nineteen hundreds"},
               {"0010s", "tens"},
               {"9990s", "ninety nine nineties"},
               {"1995s", "1995s"},
               {"00s", "00s"}});
}

TEST(EnglishGrammar, Ordinals) {
    expectAll({{"1st", "first"},
               {"2nd", "second"},
               {"3rd", "third"},
               {"4th", "fourth"},
               {"12th", "twelfth"},
               {"21st", "twenty first"},
               {"40th", "fortieth"},
               {"100th", "one hundredth"},
               {"1,000,000th", "one millionth"},
               {"0th", "zeroth"},
               {"01st", "first"},
               {"1000000000000th", "one trillionth"}});
}

// The suffix must be the one the number takes ("th" after 11, 12 and 13); any other stays as
// written, alone or among readings.
TEST(EnglishGrammar, OrdinalSuffixesFitTheNumber) {
    expectAll({{"1st", "first"},
               {"2nd", "second"},
               {"3rd", "third"},
               {"4th", "fourth"},
               {"11th", "eleventh"},
               {"12th", "twelfth"},
               {"13th", "thirteenth"},
               {"21st", "twenty first"},
               {"22nd", "twenty second"},
               {"101st", "one hundred first"},
               {"111th", "one hundred eleventh"},
               {"1,001st", "one thousand first"},
               {"1th", "1th"},
               {"2st", "2st"},
               {"3nd", "3nd"},
               {"11st", "11st"},
               {"12nd", "12nd"},
               {"13rd", "13rd"},
               {"111st", "111st"},
               {"21th", "21th"},
               {"the 1th and 3rd", "the 1th and third"}});
}

TEST(EnglishGrammar, Decimals) {
    expectAll({{"3.14", "three point one four"},
               {"-0.5", "minus zero point five"},
               {"10.05", "ten point zero five"},
               {"007.5", "seven point five"},
               {"1985.5", "one thousand nine hundred eighty five point five"},
               {"1,234.5", "one thousand two hundred thirty four point five"}});
}

TEST(EnglishGrammar, Money) {
    expectAll({{"$5.50", "five dollars fifty cents"},
               {"$5.5", "five dollars fifty cents"},
               {"$5.05", "five dollars five cents"},
               {"$1.01", "one dollar one cent"},
               {"$1", "one dollar"},
               {"$0.99", "ninety nine cents"},
               {"£1,000", "one thousand pounds"},
               {"£2.01", "two pounds one penny"},
               {"£3.20", "three pounds twenty pence"},
               {"€12", "twelve euros"},
               {"€1.50", "one euro fifty cents"},
               {"-$5", "minus five dollars"},
               {"-$0.50", "minus fifty cents"},
               {"$1985", "one thousand nine hundred eighty five dollars"},
               // Read "one dollar fifty cents million" before.
               {"It costs $1.5 million.", "It costs one point five million dollars."},
               {"£1 billion", "one billion pounds"},
               {"-$2,500 thousand", "minus two thousand five hundred thousand dollars"}});
}

TEST(EnglishGrammar, Measures) {
    expectAll({{"50%", "fifty percent"},
               {"5kg", "five kilograms"},
               {"1 kg", "one kilogram"},
               {"2.5 km", "two point five kilometers"},
               {"3m", "three meters"},
               {"10cm", "ten centimeters"},
               {"4mm", "four millimeters"},
               {"26mi", "twenty six miles"},
               {"6 ft", "six feet"},
               {"1ft", "one foot"},
               {"12in", "twelve inches"},
               {"2lb", "two pounds"},
               {"8oz", "eight ounces"},
               {"-3 °C", "minus three degrees celsius"},
               {"98°F", "ninety eight degrees fahrenheit"},
               {"2h", "two hours"},
               {"15min", "fifteen minutes"},
               // "30s" is a decade now ("thirties"); seconds are "30 s" or a number that is no
               // decade.
               {"30s", "thirties"},
               {"30 s", "thirty seconds"},
               {"35s", "thirty five seconds"},
               {"1s", "one second"},
               {"1.5s", "one point five seconds"},
               {"100s", "one hundred seconds"},
               {"250ms", "two hundred fifty milliseconds"},
               {"1KB", "one kilobyte"},
               {"64 MB", "sixty four megabytes"},
               {"16GB", "sixteen gigabytes"},
               {"5g", "five grams"}});
}

TEST(EnglishGrammar, Times) {
    expectAll({{"9:05", "nine oh five"},
               {"21:30", "twenty one thirty"},
               {"9:05 am", "nine oh five a m"},
               {"9:05 PM", "nine oh five p m"},
               {"9:05pm", "nine oh five p m"},
               {"7:00", "seven o'clock"},
               // A full hour keeps its "o'clock" before "am" and "pm" (it read "seven a m" before).
               {"7:00 am", "seven o'clock a m"},
               {"9:30p.m.", "nine thirty p m"},
               {"9:30 P.m", "nine thirty p m"},
               {"12:30a.m.", "twelve thirty a m"},
               {"9:30\tpM", "nine thirty p m"},
               {"9:30\u00A0pm", "nine thirty p m"}});
}

// Seconds follow the minutes on either clock; zero seconds are left unsaid.
TEST(EnglishGrammar, TimesWithSeconds) {
    expectAll({{"10:30:15", "ten thirty fifteen seconds"},
               {"23:59:59", "twenty three fifty nine fifty nine seconds"},
               {"9:05:01", "nine oh five one second"},
               {"10:30:00", "ten thirty"},
               {"10:00:15", "ten o'clock fifteen seconds"},
               {"21:00:00", "twenty one o'clock"},
               {"9:05:30 am", "nine oh five thirty seconds a m"},
               {"9:00:20 PM", "nine o'clock twenty seconds p m"},
               {"7:00:00 pm", "seven o'clock p m"}, // read "seven p m" before
               {"it ended at 10:30:15.", "it ended at ten thirty fifteen seconds."}});
}

TEST(EnglishGrammar, Dates) {
    expectAll({{"January 5, 2024", "january fifth twenty twenty four"},
               {"Jan 5", "january fifth"},
               {"5 January 2024", "january fifth twenty twenty four"},
               {"2024-01-05", "january fifth twenty twenty four"},
               {"Dec. 31, 1999", "december thirty first nineteen ninety nine"},
               {"March 3 1905", "march third nineteen oh five"},
               {"2000-02-29", "february twenty ninth two thousand"},
               {"July 4, 2005", "july fourth two thousand five"}});
}

TEST(EnglishGrammar, Fractions) {
    expectAll({{"1/2", "one half"},
               {"3/4", "three quarters"},
               {"5/16", "five sixteenths"},
               {"1/3", "one third"},
               {"2/3", "two thirds"},
               {"1/4", "one quarter"},
               {"5/1", "five firsts"},
               {"1/1", "one first"},
               {"0/5", "zero fifths"}});
}

TEST(EnglishGrammar, SentencesMixClassesWordsAndPunctuation) {
    expectAll({{"I paid $5.50 for 2 apples.", "I paid five dollars fifty cents for two apples."},
               {"On January 5, 2024, at 9:05 am, it was -3 °C!",
                "On january fifth twenty twenty four, at nine oh five a m, it was minus three degrees celsius!"},
               {"He ran (about 3/4 of it) in 21st place; 50% done?",
                "He ran (about three quarters of it) in twenty first place; fifty percent done?"},
               // The telephone number is read now (it was left as written).
               {"Call 555-123-4567 at 9:05 pm", "Call five five five, one two three, four five six seven at nine oh five p m"},
               {"Call me \"now\": 12 times", "Call me \"now\": twelve times"},
               // Runs left unread keep their marks exactly where they were.
               {"On Jan 5 see v1.2.3, 5/16,7 and (1.5.2024)!", "On january fifth see v1.2.3, 5/16,7 and (1.5.2024)!"},
               {"Mail john.doe@example.com, or call +1 555 123 4567.",
                "Mail john dot doe at example dot com, or call plus one, five five five, one two three, four five six seven."}});
}

// Telephone numbers, e-mail addresses and ranges are read now: "555-123-4567", "x
// 1234567890123" and "pages 10-12" left this table (see Telephone, Cardinals and
// NoRunIsReadInPart).
TEST(EnglishGrammar, TextOutsideTheCoverageIsReturnedAsWritten) {
    for (const char* text : {"Hello, world!  No numbers\there.", "Chapter IV", "e.g. i.e.", "example.com", "A320 and MP3"})
        EXPECT_EQ(en(text), text);
}

TEST(EnglishGrammar, Telephone) {
    expectAll({{"555-123-4567", "five five five, one two three, four five six seven"},
               {"(555) 123-4567", "five five five, one two three, four five six seven"},
               {"(555)123-4567", "five five five, one two three, four five six seven"},
               {"555.123.4567", "five five five, one two three, four five six seven"},
               {"+1 555 123 4567", "plus one, five five five, one two three, four five six seven"},
               {"+1 (555) 123-4567", "plus one, five five five, one two three, four five six seven"},
               {"+44 20 7946 0958", "plus four four, two zero, seven nine four six, zero nine five eight"},
               {"1-800-555-1234", "one, eight zero zero, five five five, one two three four"},
               {"555-123-4567 ext. 89", "five five five, one two three, four five six seven, extension eight nine"},
               {"555-123-4567 x89", "five five five, one two three, four five six seven, extension eight nine"},
               {"Call (555) 123-4567, now.", "Call five five five, one two three, four five six seven, now."},
               // Not of these shapes: read as the fallback rules read them, number by number.
               {"555-1234", "five hundred fifty five-twelve thirty four"},
               {"10-12", "ten-twelve"},
               {"555-123-45678", "five hundred fifty five-one hundred twenty three-forty five thousand six hundred seventy eight"},
               {"+1 5", "+one five"}});
}

TEST(EnglishGrammar, Electronic) {
    expectAll({{"john.doe@example.com", "john dot doe at example dot com"},
               {"https://www.example.com/a_b", "h t t p s colon slash slash w w w dot example dot com slash a underscore b"},
               {"Write to John.Doe@Example.COM.", "Write to john dot doe at example dot com."},
               {"user123+tag@mail.bbc.co.uk", "user one two three plus tag at mail dot b b c dot c o dot u k"},
               {"first_last-x@my-site.io", "first underscore last dash x at m y dash site dot i o"},
               {"see www.example.org/docs.", "see w w w dot example dot org slash docs."},
               {"http://localhost.test:8080/a?b=c&d=e#top",
                "h t t p colon slash slash localhost dot test colon eight zero eight zero slash a question mark b equals c and d "
                "equals e hash top"},
               {"ftp://files.example.com/~me/50%off",
                "f t p colon slash slash files dot example dot com slash tilde m e slash five zero percent off"},
               {"(https://example.com/)", "(h t t p s colon slash slash example dot com slash)"}});
}

// A run of digits and joining marks is read whole by one class, read number by number where the
// fallback rules read every number of it, or left exactly as written: never read in part.
TEST(EnglishGrammar, NoRunIsReadInPart) {
    expectAll({{"1.5.2024", "1.5.2024"},
               {"v1.2.3", "v1.2.3"},
               {"$1,5", "$1,5"},
               {"12,345,67", "12,345,67"},
               {"3.4.5", "3.4.5"},
               {"3.14,5", "3.14,5"},
               {"1-2-3-4", "one-two-three-four"},
               {"pages 10-12", "pages ten-twelve"},
               {"1/2/3", "one/two/three"},
               {"5/1", "five firsts"},
               {"-$5", "minus five dollars"},
               {"1985-1990", "nineteen eighty five-nineteen ninety"},
               {"9:30-10:30", "nine thirty-ten thirty"},
               {"COVID-19", "COVID-nineteen"},
               {"A320-5", "A320-5"},
               {"x5/2", "x5/2"},
               {"21st5", "21st5"},
               {"2024-01-05-3", "twenty twenty four-zero one-zero five-three"},
               {"555-123-4567/5", "five hundred fifty five-one hundred twenty three-four thousand five hundred sixty seven/five"},
               {"it was 5.", "it was five."},
               {".5", ".5"},
               {"e.g.5", "e.g.5"}});
}

} // namespace
} // namespace textnorm
