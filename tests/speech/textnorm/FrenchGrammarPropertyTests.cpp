/*
 * Checks the French grammars mostly against ICU's spell-out rules instead of a fixed table of
 * words: a test writes a number in some French form and asks ICU, or builds from its words, what
 * should be said. Most tests fill two parallel vectors, written and said, where equal indexes
 * belong together, and hand both to expectReadings; the others pass a callback or word lists to a
 * shared helper that runs the sweep. The last three tests turn from single forms to mixed
 * sentences, text with no number in it, and rebuilding the grammars.
 */
#include "tests/speech/textnorm/LanguageChecks.h"

#include "tools/textnorm-grammars/common/Languages.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

icu::RuleBasedNumberFormat& french() { return spellOutFormat("fr"); }

// One rule set serves the whole range, so the callback ignores its argument.
TEST(FrenchGrammarProperties, IntegersToOneHundredThousandReadAsTheSpellOutRules) {
    expectIntegersToOneHundredThousand("fr", " ", [](int64_t) { return "%spellout-numbering"; });
}

TEST(FrenchGrammarProperties, RandomIntegersToATrillionReadAsTheSpellOutRules) {
    const char* const separators[] = {" ", "\u202F", "\u00A0", "."};
    expectRandomIntegersToATrillion("fr", 3333, [&](int i, int64_t n) {
        const std::string digits = std::to_string(n);
        // Odd i groups the digits, and halving it first lets all four separators take a turn: i =
        // 1, 3, 5, 7 gives indexes 0, 1, 2, 3, where i % 4 alone would reach only 1 and 3. Below
        // 1000 there is nothing to group.
        return i % 2 == 0 || n < 1000 ? digits : grouped(digits, separators[(i / 2) % 4]);
    });
}

TEST(FrenchGrammarProperties, OrdinalsToTenThousandReadAsTheSpellOutRules) {
    // Only 1 is written differently by gender here, so both its forms are seeded by hand and the
    // loop starts at 2.
    std::vector<std::string> written{"1er", "1re"},
        said{spellOut(french(), "%spellout-ordinal-masculine", 1), spellOut(french(), "%spellout-ordinal-feminine", 1)};
    for (int64_t n = 2; n <= 10000; n += kSweepStride) {
        // Both endings must give the same masculine words: 3 is written "3e", 4 "4ème".
        written.push_back(std::to_string(n) + (n % 2 ? "e" : "ème"));
        said.push_back(spellOut(french(), "%spellout-ordinal-masculine", n));
    }
    expectReadings("fr", written, said);
}

// Before a feminine noun ICU's feminine spell-out; whole millions count their noun with "de".
TEST(FrenchGrammarProperties, NumbersBeforeAFeminineNounReadAsTheFeminineSpellOutRules) {
    std::vector<std::string> written, said;
    int i = 0;
    forTestIntegers(10000, [&](int64_t n) {
        const std::string digits = std::to_string(n);
        written.push_back((i++ % 2 == 0 || n < 1000 ? digits : grouped(digits, " ")) + " personnes");
        // 2000000 expects "de" before the noun, 2000001 does not. The lower bound keeps out zero,
        // which also divides evenly by a million.
        said.push_back(spellOut(french(), "%spellout-cardinal-feminine", n) + (n >= 1000000 && n % 1000000 == 0 ? " de" : "") +
                       " personnes");
    });
    expectReadings("fr", written, said);
}

// Every time of the clock written with "h", the hours and the minutes in ICU's feminine words.
TEST(FrenchGrammarProperties, TimesReadAsTheFeminineSpellOutRules) {
    std::vector<std::string> written, said;
    for (int h = 0; h <= 24; ++h) {
        // Zero and one take the singular "heure"; the plural starts at two.
        const std::string hours = h < 2 ? spellOut(french(), "%spellout-cardinal-feminine", h) + " heure"
                                        : spellOut(french(), "%spellout-cardinal-feminine", h) + " heures";
        // The starting minute shifts with the hour, so a stride above one does not test the same
        // minutes in every hour.
        for (int m = h % kSweepStride; m < 60; m += kSweepStride) {
            const std::string minutes = (m < 10 ? "0" : "") + std::to_string(m);
            written.push_back(std::to_string(h) + (m % 2 ? " h " : "h") + minutes);
            // Minute zero is written but not said, and a padding zero is silent too: "7 h 05"
            // expects the hours followed by just "cinq".
            said.push_back(m == 0 ? hours : hours + " " + spellOut(french(), "%spellout-cardinal-feminine", m));
        }
    }
    expectReadings("fr", written, said);
}

// Every pair of a telephone number: a number of two digits as ICU says it, or "zéro" and a digit.
TEST(FrenchGrammarProperties, TelephonePairsReadAsTheSpellOutRules) {
    std::vector<std::string> written, said;
    for (int n = 0; n < 100; n += kSweepStride) {
        // The padding zero is spoken here, unlike in times: 7 becomes "07" and expects "zéro
        // sept", and 0 expects "zéro" twice.
        const std::string pair = (n < 10 ? "0" : "") + std::to_string(n);
        written.push_back("01 23 45 67 " + pair);
        said.push_back(
            "zéro un, vingt trois, quarante cinq, soixante sept, " +
            (n < 10 ? "zéro " + spellOut(french(), "%spellout-numbering", n) : spellOut(french(), "%spellout-numbering", n)));
    }
    expectReadings("fr", written, said);
}

// A day and a month without a year: as a date wherever no fraction is written that way, and
// after a weekday whatever its numbers; the first of the month is "premier".
TEST(FrenchGrammarProperties, DaysAndMonthsWithoutAYearReadAsDates) {
    const char* const months[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                  "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
    expectDaysAndMonthsReadAsDates("fr", "mardi", [&](const tool::SlashDate& date) {
        const std::string day = date.dayNumber == 1 ? "premier" : spellOut(french(), "%spellout-numbering", date.dayNumber);
        // monthNumber counts from 1 and the array from 0, so month 4 picks "avril".
        return day + " " + months[date.monthNumber - 1];
    });
}

TEST(FrenchGrammarProperties, YearsInDatesReadAsTheSpellOutYearRules) {
    std::vector<std::string> written, said;
    // Every year is swept, without a stride; the fixed "2 mars" makes the number a year in a date
    // rather than a plain integer.
    for (int64_t y = 1000; y <= 2099; ++y) {
        written.push_back("2 mars " + std::to_string(y));
        said.push_back("deux mars " + spellOut(french(), "%spellout-numbering-year", y));
    }
    expectReadings("fr", written, said);
}

TEST(FrenchGrammarProperties, RandomSentencesAreSaidWhole) {
    // The forms include close neighbours, such as "3/4", "15/4" and "mardi 7/4", or "20 h 30" and
    // "20h30", and the plain words include accented, Japanese and already quoted ones.
    SentencePieces pieces{
        "fr",
        Slot::frClassify,
        Slot::frVerbalize,
        {"42",
         "-7",
         "1 234",
         "1 000 000",
         "3,14",
         "-0,5",
         "1er",
         "1re",
         "2e",
         "21e",
         "2ème",
         "3/4",
         "1/2",
         "5 janvier 2024",
         "1er mai",
         "05/01/2024",
         "2024-01-05",
         "le 14 juillet 1789",
         "201 places",
         "1 femme",
         "25%",
         "2,5 %",
         "1/2 heure",
         "1 000 000 personnes",
         "20 h 30",
         "20h30",
         "01 42 68 53 00",
         "+33 1 42 68 53 00",
         "15/4",
         "mardi 7/4",
         "1 chance",
         "«5»"},
        {"42", "1.234", "3,14", "21e", "1er", "05/01/2024", "2024-01-05", "3/4", "-7", "25%", "20h30", "15/4", "0142685300"},
        {"le", "prix", "était", "environ", "et", "de", "Tolvek", "année", "東京", "«bonjour»"}};
    expectRunsReadWholeOrAsWritten(pieces, 33, 80);
}

TEST(FrenchGrammarProperties, TextWithoutAnyFormComesBackByteForByte) {
    // No piece holds a digit, so no random joining can produce a number. Many are fragments that
    // matter beside one, such as "er", "h", "%" and "mai"; adding a digit to the pool would break
    // the premise of the test.
    const std::vector<std::string> pool = {"a", "Z",  "mot", " ", "  ", "\t", "\n", ",",  ".", "!",   "?",   "\"",
                                           "'", "(",  ")",   "-", "%",  "/",  ":",  "er", "e", "ème", "mai", "é",
                                           "ç", "東", "°C",  "—", "«",  "»",  "€",  "h",  "H", "min"};
    expectTextWithoutFormsUnchanged("fr", pool, 19);
}

TEST(FrenchGrammarProperties, GrammarsRebuildByteForByte) {
    // The builder is passed as a function, not as a finished grammar, and serves both slots.
    expectRebuiltByteForByte({Slot::frClassify, Slot::frVerbalize}, tool::frenchGrammar);
}

} // namespace
} // namespace textnorm
