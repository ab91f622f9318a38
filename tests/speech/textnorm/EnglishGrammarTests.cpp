#include "speech/textnorm/textnorm.h"
#include "tests/speech/textnorm/Normalised.h"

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
    expectAll({{"0", "zero"},
               {"7", "seven"},
               {"13", "thirteen"},
               {"40", "forty"},
               {"123", "one hundred twenty three"},
               {"100", "one hundred"},
               {"1000", "one thousand"},
               {"1,000", "one thousand"},
               {"1001", "one thousand one"},
               {"12,345", "twelve thousand three hundred forty five"},
               {"1000000", "one million"},
               {"2,000,005", "two million five"},
               {"999,999,999,999", "nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
                                   "thousand nine hundred ninety nine"},
               {"-5", "minus five"},
               {"-1,200", "minus one thousand two hundred"}});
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
               {"1,000,000th", "one millionth"}});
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
    expectAll({{"3.14", "three point one four"}, {"-0.5", "minus zero point five"}, {"10.05", "ten point zero five"}});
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
               {"€1.50", "one euro fifty cents"}});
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
               {"30s", "thirty seconds"},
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
               {"7:00 am", "seven a m"}});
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
               {"7:00:00 pm", "seven p m"},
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
               {"1/4", "one quarter"}});
}

TEST(EnglishGrammar, SentencesMixClassesWordsAndPunctuation) {
    expectAll({{"I paid $5.50 for 2 apples.", "I paid five dollars fifty cents for two apples."},
               {"On January 5, 2024, at 9:05 am, it was -3 °C!",
                "On january fifth twenty twenty four, at nine oh five a m, it was minus three degrees celsius!"},
               {"He ran (about 3/4 of it) in 21st place; 50% done?",
                "He ran (about three quarters of it) in twenty first place; fifty percent done?"},
               {"Call 555-123-4567 at 9:05 pm", "Call 555-123-4567 at nine oh five p m"},
               {"Call me \"now\": 12 times", "Call me \"now\": twelve times"}});
}

TEST(EnglishGrammar, TextOutsideTheCoverageIsReturnedAsWritten) {
    for (const char* text :
         {"Hello, world!  No numbers\there.", "555-123-4567", "x 1234567890123", "pages 10-12", "Chapter IV", "e.g. i.e."})
        EXPECT_EQ(en(text), text);
}

} // namespace
} // namespace textnorm
