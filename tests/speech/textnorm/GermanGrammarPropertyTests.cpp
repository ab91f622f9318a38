/*
 * Holds the German grammar to ICU's spell-out rules instead of to words typed by hand. Most tests
 * fill two lists in step, the written forms and the words ICU gives for them under a named rule
 * set, and hand both to the shared helpers, which pair them by index. The tests at the end need no
 * ICU: they check mixed sentences, text without numbers and the rebuilding of the grammars.
 */
#include "tests/speech/textnorm/LanguageChecks.h"

#include "tools/textnorm-grammars/common/Languages.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

icu::RuleBasedNumberFormat& german() { return spellOutFormat("de"); }

// Both ends count: 1100 and 1999 are years, 1099 and 2000 are plain numbers. So 1985 is
// "neunzehnhundertfünfundachtzig", not "eintausendneunhundert...".
bool saidAsYear(int64_t n) { return n >= 1100 && n <= 1999; }

// Plain four-digit numbers from 1100 to 1999 are said as years, by ICU's year rules; all
// others by its numbering rules.
TEST(GermanGrammarProperties, IntegersToOneHundredThousandReadAsTheSpellOutRules) {
    expectIntegersToOneHundredThousand("de", ".",
                                       [](int64_t n) { return saidAsYear(n) ? "%spellout-numbering-year" : "%spellout-numbering"; });
}

TEST(GermanGrammarProperties, RandomIntegersToATrillionReadAsTheSpellOutRules) {
    const char* const separators[] = {".", " ", "\u00A0", "\u202F"};
    expectRandomIntegersToATrillion("de", 4949, [&](int i, int64_t n) {
        // Every other one plain where no year reading applies, the others grouped.
        const std::string digits = std::to_string(n);
        // Numbers from 1000 to 9999 are always grouped, since a plain 1985 would be read as a
        // year. Above that, odd i are grouped, and i / 2 takes them through the separators: i = 1,
        // 3, 5, 7 give 0, 1, 2, 3. With i % 4 they would only ever meet the second and the fourth.
        return n < 1000 || (n > 9999 && i % 2 == 0) ? digits : grouped(digits, separators[(i / 2) % 4]);
    });
}

TEST(GermanGrammarProperties, OrdinalsToTenThousandReadAsTheSpellOutRules) {
    std::vector<std::string> written, said;
    // The sweep starts at 1 and reaches 10000 only if the stride divides 9999.
    for (int64_t n = 1; n <= 10000; n += kSweepStride) {
        written.push_back(std::to_string(n) + ".");
        said.push_back(spellOut(german(), "%spellout-ordinal", n));
    }
    // A point makes an ordinal only before a word; "3." at the end of a text is the number three
    // and a full stop. The " x" supplies that word.
    expectReadings("de", written, said, " x");
}

// Before a noun by its gender: a number before a noun is a quantity, never a year.
TEST(GermanGrammarProperties, NumbersBeforeANounReadAsTheGenderedSpellOutRules) {
    const std::pair<const char*, const char*> nouns[] = {
        {"Stunden", "%spellout-cardinal-feminine"}, {"Tage", "%spellout-cardinal-masculine"}, {"Jahre", "%spellout-cardinal-neuter"}};
    std::vector<std::string> written, said;
    int i = 0;
    forTestIntegers(10000, [&](int64_t n) {
        // Noun and spelling change at different rates, by i % 3 and i % 2, so from 1000 up six
        // numbers in a row meet each noun both plain and grouped.
        const auto& [noun, ruleSet] = nouns[i % 3];
        const std::string digits = std::to_string(n);
        // i++ has to stay on the left of ||, where it is evaluated for each number. Behind n <
        // 1000 it would be skipped for small numbers, and they would all get the same noun.
        written.push_back((i++ % 2 == 0 || n < 1000 ? digits : grouped(digits, ".")) + " " + noun);
        said.push_back(spellOut(german(), ruleSet, n) + " " + noun);
    });
    expectReadings("de", written, said);
}

// "1" after a preposition: ICU's rule sets of the endings ("-m" einem, "-n" einen, "-r" einer,
// "-s" eines) and of the genders.
TEST(GermanGrammarProperties, OneAfterAPrepositionReadsAsTheSpellOutCaseRules) {
    const std::pair<const char*, const char*> cases[] = {{"mit 1 Tag", "%spellout-cardinal-m"},
                                                         {"mit 1 Jahr", "%spellout-cardinal-m"},
                                                         {"mit 1 Woche", "%spellout-cardinal-r"},
                                                         {"für 1 Tag", "%spellout-cardinal-n"},
                                                         {"für 1 Woche", "%spellout-cardinal-feminine"},
                                                         {"für 1 Jahr", "%spellout-cardinal-neuter"},
                                                         {"wegen 1 Woche", "%spellout-cardinal-r"},
                                                         {"wegen 1 Tag", "%spellout-cardinal-s"},
                                                         {"innerhalb 1 Jahr", "%spellout-cardinal-s"},
                                                         {"1 Tag", "%spellout-cardinal-masculine"},
                                                         {"1 Woche", "%spellout-cardinal-feminine"},
                                                         {"1 Jahr", "%spellout-cardinal-neuter"},
                                                         {"mit 1 €", "%spellout-cardinal-m"},
                                                         {"ohne 1 kg", "%spellout-cardinal-neuter"},
                                                         {"um 1 km", "%spellout-cardinal-n"},
                                                         {"nach 1 h", "%spellout-cardinal-r"}};
    for (const auto& [text, ruleSet] : cases) {
        const std::string written = text;
        // Finds the "1" itself: in "mit 1 Tag" the match is at 3, so one is 4 and "mit " is kept.
        // In "1 Tag" nothing matches, and npos + 1 wraps to 0, which is where the "1" stands.
        const std::size_t one = written.find(" 1 ") + 1;
        const std::string expected = written.substr(0, one) + spellOut(german(), ruleSet, 1) + " ";
        // Only the beginning is compared, because the word after the number may change too: "mit 1
        // €" goes on with "Euro". The blank at the end of expected matters, as "ein" alone would
        // also match "einem".
        EXPECT_EQ(normalised(text, "de").substr(0, expected.size()), expected) << text;
    }
}

// In dates and on their own: ICU's year rules ("neunzehnhundertfünfundachtzig").
TEST(GermanGrammarProperties, YearsReadAsTheSpellOutYearRules) {
    std::vector<std::string> inDates, alone, said;
    // The range runs past both ends of saidAsYear, which picks the plain numbering rules there.
    // Both rule sets must therefore agree from 1000 to 1099 and from 2000 to 2099, as in
    // "zweitausendvierundzwanzig".
    for (int64_t y = 1000; y <= 2099; ++y) {
        inDates.push_back("01.01." + std::to_string(y));
        alone.push_back(std::to_string(y));
        said.push_back(spellOut(german(), "%spellout-numbering-year", y));
    }
    std::vector<std::string> datesSaid;
    // The day stays the same so that only the year varies. With no article or preposition before
    // it, the date takes the form "erster".
    for (const auto& s : said) datesSaid.push_back("erster Januar " + s);
    expectReadings("de", inDates, datesSaid);
    expectReadings("de", alone, said);
}

TEST(GermanGrammarProperties, RandomSentencesAreSaidWhole) {
    // The members are filled by position, and the lists of strings look alike to the compiler, so
    // an entry in the wrong list still builds. The first list has forms with blanks inside, such
    // as "1 000 000" and "2:30 p. m."; the second has none. The last holds plain words, some with
    // quotes or letters of several bytes.
    SentencePieces pieces{"de",
                          Slot::deClassify,
                          Slot::deVerbalize,
                          {"42",
                           "-7",
                           "1.234",
                           "1 000 000",
                           "3,14",
                           "-0,5",
                           "5 €",
                           "5,50 €",
                           "€5",
                           "$5",
                           "£5",
                           "5 kg",
                           "2,5 km",
                           "50 %",
                           "-3 °C",
                           "1 h",
                           "14:30",
                           "14:30 Uhr",
                           "2:30 p. m.",
                           "14:30:15",
                           "5. Januar 2024",
                           "05.01.2024",
                           "2024-01-05",
                           "1985",
                           "3/4",
                           "1/2",
                           "030 12345678",
                           "+49 30 12345678",
                           "max.muster@example.com",
                           "https://www.example.com/a_b",
                           "der 3. Platz",
                           "am 1. Mai",
                           "1 Million",
                           "1 Euro",
                           "1/2 Stunde",
                           "mit 1 Euro",
                           "101 Stunden"},
                          {"42", "1.234", "3,14", "5€", "€5", "50%", "14:30", "05.01.2024", "2024-01-05", "3/4", "1985",
                           "max@example.com", "030/1234567"},
                          {"der", "Preis", "war", "etwa", "und", "am", "Tolvek", "Straße", "東京", "„Hallo“"}};
    expectRunsReadWholeOrAsWritten(pieces, 49, 80);
}

TEST(GermanGrammarProperties, TextWithoutAnyFormComesBackByteForByte) {
    // No entry has a digit, so no mix of them can form a number. Units, "Uhr", "Jan.", "%" and "€"
    // are here because the grammar reads them beside a number and must leave them alone without
    // one.
    const std::vector<std::string> pool = {"a",  "Z", "Wort", " ",  "  ", "\t", "\n", ",", ".",  "!",   "?",
                                           "\"", "'", "(",    ")",  "-",  "%",  "/",  ":", "km", "Uhr", "Jan.",
                                           "ä",  "ß", "東",   "°C", "—",  "„",  "“",  "«", "»",  "€"};
    expectTextWithoutFormsUnchanged("de", pool, 17);
}

TEST(GermanGrammarProperties, GrammarsRebuildByteForByte) {
    // The generator is passed as a function, not called here. Comparing bytes asks it to be
    // deterministic: output that depended on hash order or the time of day would fail even if the
    // machine were equivalent.
    expectRebuiltByteForByte({Slot::deClassify, Slot::deVerbalize}, tool::germanGrammar);
}

} // namespace
} // namespace textnorm
