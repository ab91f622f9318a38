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
         // Four digits from 1010 to 2099 standing alone are years, as the fallback rules read
         // them; the first ten of a thousand are numbers (these read "ten hundred" and "ten oh
         // one" before).
         {"1000", "one thousand"},
         {"1,000", "one thousand"},
         {"1001", "one thousand one"},
         {"1009", "one thousand nine"},
         {"1010", "ten ten"},
         {"2100", "two thousand one hundred"},
         {"9999", "nine thousand nine hundred ninety nine"},
         {"12,345", "twelve thousand three hundred forty five"},
         {"1000000", "one million"},
         {"2,000,005", "two million five"},
         {"999,999,999,999", "nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
                             "thousand nine hundred ninety nine"},
         {"-5", "minus five"},
         {"−5", "minus five"},
         {"it was −3 °C", "it was minus three degrees celsius"},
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
               {"00s", "00s"},
               // Round thousands are no decade of hundreds, and "1000s" are thousands.
               {"the 3000s", "the three thousands"},
               {"We need 1000s of volunteers.", "We need thousands of volunteers."}});
}

// A four-digit number of the years' range directly before a plural noun or a unit counts it;
// elsewhere it stays a year, also before a noun after a word that names a time or a thing.
TEST(EnglishGrammar, CountsBeforeNounsAreNotYears) {
    expectAll({{"We have 1000 users", "We have one thousand users"},
               {"1010 points", "one thousand ten points"},
               {"1500 meters", "one thousand five hundred meters"},
               {"The stadium holds 1500 people.", "The stadium holds one thousand five hundred people."},
               {"About 1200 children attended.", "About one thousand two hundred children attended."},
               {"We sold 2048 new licenses in 2023.", "We sold two thousand forty eight new licenses in twenty twenty three."},
               {"They won 1500 dollars in 1985.", "They won one thousand five hundred dollars in nineteen eighty five."},
               {"2024 bytes", "two thousand twenty four bytes"},
               {"1999 more steps", "one thousand nine hundred ninety nine more steps"},
               {"In 1985 we met", "In nineteen eighty five we met"},
               {"the 1990s", "the nineteen nineties"},
               {"In 2020 sales rose.", "In twenty twenty sales rose."},
               {"Since 1999 prices have doubled.", "Since nineteen ninety nine prices have doubled."},
               {"by 2030 cars will fly", "by twenty thirty cars will fly"},
               {"May 2024 figures", "May twenty twenty four figures"},
               // After such a word a unit still makes a count.
               {"in 1500 years", "in one thousand five hundred years"},
               {"1985 marks the end", "nineteen eighty five marks the end"},
               {"In 1999 this was new.", "In nineteen ninety nine this was new."},
               {"1984 was a year", "nineteen eighty four was a year"},
               {"Flight 1066 lands at 9:30 pm.", "Flight ten sixty six lands at nine thirty p m."},
               {"2012 Olympics", "twenty twelve Olympics"},
               {"1999, users", "nineteen ninety nine, users"},
               {"1999  users", "one thousand nine hundred ninety nine users"},
               {"1999 users' data", "one thousand nine hundred ninety nine users' data"}});
}

// Whatever the context, the first ten of a thousand and the round thousands are said as numbers.
TEST(EnglishGrammar, FirstTenOfAThousandAreNeverTenHundred) {
    expectAll({{"The year 1000 was long ago.", "The year one thousand was long ago."},
               {"In 1000 years", "In one thousand years"},
               {"in 1005", "in one thousand five"},
               {"1007 AD", "one thousand seven AD"},
               {"January 5, 1000", "january fifth one thousand"},
               {"March 3, 1001", "march third one thousand one"},
               {"1000-01-05", "january fifth one thousand"},
               {"5 May 3000", "may fifth three thousand"},
               {"Jun 1 3005", "june first three thousand five"},
               {"July 4, 2005", "july fourth two thousand five"},
               {"1/2/1000", "january second one thousand"},
               {"the 2000s", "the two thousands"},
               {"the 9000s", "the nine thousands"},
               {"1000 users", "one thousand users"}});
    for (int n = 1000; n <= 9999; ++n) {
        if (n % 1000 >= 10) continue;
        const std::string year = std::to_string(n);
        for (const std::string& text : {year, "in " + year, "Dec 31, " + year, year + "s", "12/31/" + year}) {
            const std::string spoken = en(text);
            EXPECT_EQ(spoken.find("hundred"), std::string::npos) << text << " -> " << spoken;
            EXPECT_EQ(spoken.find(" oh "), std::string::npos) << text << " -> " << spoken;
        }
    }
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

// Units written short after a number are said in full, straight after it or after a blank.
TEST(EnglishGrammar, ShortUnitsAreSaidInFull) {
    expectAll({{"60 mph", "sixty miles per hour"},
               {"1 mph", "one mile per hour"},
               {"2.5 l", "two point five liters"},
               {"1 L", "one liter"},
               {"5 km/h", "five kilometers per hour"},
               {"5km/h", "five kilometers per hour"},
               {"120 kph", "one hundred twenty kilometers per hour"},
               {"9.8 m/s", "nine point eight meters per second"},
               {"250 ml", "two hundred fifty milliliters"},
               {"500 mg", "five hundred milligrams"},
               {"3 m", "three meters"},
               {"400 g", "four hundred grams"},
               {"2 h", "two hours"},
               {"15 min", "fifteen minutes"},
               {"2 tbsp", "two tablespoons"},
               {"1 tsp", "one teaspoon"},
               {"3 gal", "three gallons"},
               {"100 yd", "one hundred yards"},
               {"2.4 GHz", "two point four gigahertz"},
               {"3.5 kW", "three point five kilowatts"},
               {"12 kWh", "twelve kilowatt hours"},
               {"100 Mbps", "one hundred megabits per second"},
               {"2 TB", "two terabytes"},
               {"1080 px", "one thousand eighty pixels"},
               {"60 fps", "sixty frames per second"},
               {"5 hrs", "five hours"},
               {"20 m²", "twenty square meters"},
               {"500 sq ft", "five hundred square feet"},
               {"5µm", "five micrometers"},
               {"12V", "twelve volts"},
               {"60W", "sixty watts"},
               // "/" and a unit says "per"; another word after "/" is joined as after "-".
               {"$5/month", "five dollars per month"},
               {"$5.50/hr", "five dollars fifty cents per hour"},
               {"€3/kg", "three euros per kilogram"},
               {"100 km/day", "one hundred kilometers per day"},
               {"10 kg/m²", "ten kilograms per square meter"},
               {"5km/x", "five kilometers/x"},
               // A unit that is also a word stays a word after a blank.
               {"5 in a row", "five in a row"},
               {"5 W", "five W"}});
}

// A number glued to a symbol is read whole by the class that takes the symbol in, or left
// exactly as written: never a reading with the symbol left beside it.
TEST(EnglishGrammar, NumbersGluedToSymbolsAreReadWholeOrLeft) {
    expectAll({{"5km/h", "five kilometers per hour"},
               {"5'11\"", "five feet eleven inches"},
               {"He is 5'11\" tall.", "He is five feet eleven inches tall."},
               {"5′ 11″", "five feet eleven inches"},
               {"6'0\"", "six feet"},
               {"1'1\"", "one foot one inch"},
               {"1½", "one and a half"},
               {"5€", "five euros"},
               {"€5", "five euros"},
               {"5.50 €", "five euros fifty cents"},
               {"0.99€", "ninety nine cents"},
               {"I paid 5€ for 1½ kg of apples.", "I paid five euros for one and a half kilograms of apples."},
               {"£5", "five pounds"},
               {"¥500", "five hundred yen"},
               {"5¢", "five cents"},
               {"90°", "ninety degrees"},
               {"-3°", "minus three degrees"},
               {"35°C", "thirty five degrees celsius"},
               {"5²", "five squared"},
               {"2³", "two cubed"},
               {"3× faster", "three times faster"},
               {"5‰", "five per mille"},
               // No class takes these symbols in: the run stays exactly as written.
               {"5™", "5™"},
               {"café5 and 3 cats", "café5 and three cats"},
               {"東京5 and 3 cats", "東京5 and three cats"},
               {"5é", "5é"},
               {"±5 and 3", "±5 and three"},
               {"5€5", "5€5"},
               {"7.€1.05 and 3", "7.€1.05 and three"},
               // Quotation marks, dashes and spaces beyond ASCII are no symbols of the number.
               {"“5”", "“five”"},
               {"10–12", "ten–twelve"},
               {"5\u00A0kg", "five kilograms"}});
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
               // On the 24-hour clock a full hour is "hundred": no one says "sixteen o'clock".
               {"16:00", "sixteen hundred"},
               {"00:00 UTC", "zero hundred UTC"},
               {"12:00", "twelve o'clock"},
               {"07:00", "seven o'clock"},
               // The point after "p.m." is the sentence's too: it stays at the end, and goes within a
               // sentence (it was dropped everywhere before).
               {"9:30p.m.", "nine thirty p m."},
               {"9:30 P.m", "nine thirty p m"},
               {"12:30a.m.", "twelve thirty a m."},
               {"9:30\tpM", "nine thirty p m"},
               {"9:30\u00A0pm", "nine thirty p m"}});
}

// Seconds follow the minutes on either clock; zero seconds are left unsaid.
// A whole hour with "am" or "pm" reads as "9:05 pm" does (they read "six pm" and "seven PM", and
// "7pm" stayed as written); the point of "a.m." stays, as it may end the sentence (it was dropped
// at the end of one), but not before another mark.
TEST(EnglishGrammar, HoursWithAmOrPm) {
    expectAll({{"6 pm", "six p m"},
               {"7 PM", "seven p m"},
               {"7pm", "seven p m"},
               {"Doors open at 6 p.m. sharp.", "Doors open at six p m. sharp."},
               {"The bell struck at 4:02 a.m.", "The bell struck at four oh two a m."},
               {"We left at 4:02 a.m. and walked.", "We left at four oh two a m. and walked."},
               {"Meet me at 9 a.m., then call.", "Meet me at nine a m, then call."},
               {"From 9 am to 5 pm.", "From nine a m to five p m."},
               {"I had 12 apples.", "I had twelve apples."}});
}

// After a word that takes a time taken ("in", "of", "took", ...) hours, minutes and seconds are
// a duration; elsewhere a clock with seconds.
TEST(EnglishGrammar, TimesTaken) {
    expectAll({{"She ran the marathon in 3:12:45.", "She ran the marathon in three hours twelve minutes forty five seconds."},
               {"a winning time of 2:05:09", "a winning time of two hours five minutes nine seconds"},
               {"It took 1:00:01", "It took one hour one second"},
               {"He finished in 0:59:30", "He finished in fifty nine minutes thirty seconds"},
               {"The alarm rang at 10:30:15.", "The alarm rang at ten thirty fifteen seconds."},
               {"in 9:05", "in nine oh five"}});
}

// A short code after "call", "dial" or "text" (within a few words) is said digit by digit.
TEST(EnglishGrammar, ShortCodesToCallOrText) {
    expectAll({{"Text STOP to 55123", "Text STOP to five five one two three"},
               {"Call 911 now.", "Call nine one one now."},
               {"dial 999", "dial nine nine nine"},
               {"text HELP to 4567.", "text HELP to four five six seven."},
               {"Call (555) 123-4567", "Call five five five, one two three, four five six seven"},
               {"We have 55123 users", "We have fifty five thousand one hundred twenty three users"},
               {"I called 5 people", "I called five people"}});
}

TEST(EnglishGrammar, TimesWithSeconds) {
    expectAll({{"10:30:15", "ten thirty fifteen seconds"},
               {"23:59:59", "twenty three fifty nine fifty nine seconds"},
               {"9:05:01", "nine oh five one second"},
               {"10:30:00", "ten thirty"},
               {"10:00:15", "ten o'clock fifteen seconds"},
               {"21:00:00", "twenty one hundred"},
               {"13:00:15", "thirteen hundred fifteen seconds"},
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

// A date's "Jan." takes the point in; where it also ends the text, the point ends the reading's
// sentence. The point after "a.m." is the sentence's already, and stays once.
TEST(EnglishGrammar, AnAbbreviationsPointThatEndsTheTextStays) {
    expectAll({{"It was 5 Jan.", "It was january fifth."},
               {"It was 5 Jan. ", "It was january fifth."},
               {"He said \"5 Jan.\"", "He said \"january fifth.\""},
               {"(on 3 Sept.)", "(on september third.)"},
               {"It was 5 Jan. and more.", "It was january fifth and more."},
               {"It was 5 Jan.?", "It was january fifth?"},
               {"struck at 4:02 a.m.", "struck at four oh two a m."},
               {"struck at 4:02 a.m. \"", "struck at four oh two a m. \""}});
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
               {"0/5", "zero fifths"},
               {"3/15", "three fifteenths"},
               {"½", "one half"},
               {"¾ of it", "three quarters of it"}});
}

// A fraction before a unit is a part of one unit, a mixed number more than one; a unit that is
// also a word, and a noun, stay as they were.
TEST(EnglishGrammar, FractionsOfAUnit) {
    expectAll({{"Add 1/2 kg of flour.", "Add one half of a kilogram of flour."},
               {"Cut 5/8 mm off.", "Cut five eighths of a millimeter off."},
               {"2/3km", "two thirds of a kilometer"},
               {"½ oz", "one half of an ounce"},
               {"It took 1/2 h.", "It took one half of an hour."},
               {"5/4 km", "five quarters of a kilometer"},
               {"1/2 km/h", "one half of a kilometer per hour"},
               {"It is 1 1/2 kg.", "It is one and a half kilograms."},
               {"2¾ mi", "two and three quarters miles"},
               {"3/4 cup", "three quarters cup"},
               {"a 1/2 inch bolt", "a one half inch bolt"},
               {"1/2 in", "one half in"}});
}

// A whole number before a proper fraction: "and a half", "and three quarters".
TEST(EnglishGrammar, MixedNumbers) {
    expectAll({{"3 1/2 cups", "three and a half cups"},
               {"Add 2 1/2 cups of flour.", "Add two and a half cups of flour."},
               {"2 3/4", "two and three quarters"},
               {"1 1/3", "one and a third"},
               {"5 1/8 inches", "five and an eighth inches"},
               {"10 2/3", "ten and two thirds"},
               {"1½", "one and a half"},
               {"1 ½ kg", "one and a half kilograms"},
               {"2¼", "two and a quarter"},
               {"4⅞", "four and seven eighths"},
               // Not a proper fraction: two readings.
               {"3 5/4", "three five quarters"}});
}

// Numbers with slashes: month/day/year is a date (day first only where the day cannot be a
// month), a few pairs are two numbers, and the rest are fractions or numbers.
TEST(EnglishGrammar, SlashDatesAndPairs) {
    expectAll({{"12/31/2025", "december thirty first twenty twenty five"},
               {"3/15/2024", "march fifteenth twenty twenty four"},
               {"Meet me on 12/31/2025 at 10:00.", "Meet me on december thirty first twenty twenty five at ten o'clock."},
               {"03/05/2024", "march fifth twenty twenty four"},
               {"3/15/24", "march fifteenth twenty four"},
               {"1/2/05", "january second oh five"},
               {"31/12/2025", "december thirty first twenty twenty five"},
               {"12-31-2025", "december thirty first twenty twenty five"},
               {"7/4/1776", "july fourth seventeen seventy six"},
               {"It is open 24/7.", "It is open twenty four seven."},
               {"9/11", "nine eleven"},
               {"a 50/50 chance", "a fifty fifty chance"},
               {"20/20 vision", "twenty twenty vision"},
               {"13/13/2025", "thirteen/thirteen/twenty twenty five"},
               {"2/30/2024", "february thirtieth twenty twenty four"},
               {"1/2/3", "one/two/three"},
               {"12/31/20255", "twelve/thirty one/twenty thousand two hundred fifty five"},
               {"3/15", "three fifteenths"}});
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

// Marks are set apart or joined by what stands around each of them, never by the rest of the
// text: a minus sign, or a reading that takes a hyphen in, elsewhere changes no hyphen (they read
// "ten -twelve" and "A fifteen -minute walk" before).
TEST(EnglishGrammar, MarksElsewhereChangeNoHyphen) {
    expectAll(
        {{"10-12 and -5", "ten-twelve and minus five"},
         {"-5 and 10-12", "minus five and ten-twelve"},
         {"A 15-minute walk", "A fifteen-minute walk"},
         {"It was -12 overnight. A 15-minute walk followed.", "It was minus twelve overnight. A fifteen-minute walk followed."},
         {"On 2024-01-05 we read pages 10-12.", "On january fifth twenty twenty four we read pages ten-twelve."},
         {"Call 555-123-4567 about pages 3-4.", "Call five five five, one two three, four five six seven about pages three-four."},
         {"a - b and 3-4", "a - b and three-four"}});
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
