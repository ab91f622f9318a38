#include "tests/speech/textnorm/LanguageChecks.h"

#include "tools/textnorm-grammars/common/Languages.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

icu::RuleBasedNumberFormat& spanish() { return spellOutFormat("es"); }

TEST(SpanishGrammarProperties, IntegersToOneHundredThousandReadAsTheSpellOutRules) {
    expectIntegersToOneHundredThousand("es", ".", [](int64_t) { return "%spellout-numbering"; });
}

// Nine-digit numbers that start with 6 to 9 are written with "." only: with blanks between the
// threes they are telephone numbers.
TEST(SpanishGrammarProperties, RandomIntegersToATrillionReadAsTheSpellOutRules) {
    const char* const separators[] = {".", " ", "\u00A0", "\u202F"};
    expectRandomIntegersToATrillion("es", 3434, [&](int i, int64_t n) {
        const std::string digits = std::to_string(n);
        const bool telephoneShape = digits.size() == 9 && digits[0] >= '6';
        return i % 2 == 0 || n < 1000 ? digits : grouped(digits, telephoneShape ? "." : separators[(i / 2) % 4]);
    });
}

TEST(SpanishGrammarProperties, OrdinalsToTenThousandReadAsTheSpellOutRules) {
    std::vector<std::string> written, said;
    for (int64_t n = 1; n <= 10000; n += kSweepStride) {
        written.push_back(std::to_string(n) + (n % 2 ? ".\u00BA" : "\u00BA"));
        said.push_back(spellOut(spanish(), "%spellout-ordinal-masculine", n));
        written.push_back(std::to_string(n) + (n % 2 ? "\u00AA" : ".\u00AA"));
        said.push_back(spellOut(spanish(), "%spellout-ordinal-feminine", n));
    }
    expectReadings("es", written, said);
}

// Before a noun: ICU's feminine or masculine spell-out, with two rules of Spanish grammar that
// ICU leaves out. The hundreds of the thousands agree with a feminine noun too ("doscientas mil
// personas", where ICU keeps "doscientos mil"; those of the millions count "millones" and stay),
// and whole millions count their noun with "de" ("un millón de personas").
std::string beforeNoun(int64_t n, const char* ruleSet) {
    std::string said = spellOut(spanish(), ruleSet, n);
    if (std::string(ruleSet) == "%spellout-cardinal-feminine") {
        std::size_t from = 0;
        for (const std::string millions : {"millón", "millones"}) {
            const std::size_t at = said.rfind(millions);
            if (at != std::string::npos) from = std::max(from, at + millions.size());
        }
        std::size_t mil = said.find(" mil", from);
        if (mil != std::string::npos && (mil + 4 == said.size() || said[mil + 4] == ' '))
            said = said.substr(0, from) + replaced(said.substr(from, mil - from), "ientos", "ientas") + said.substr(mil);
    }
    if (n >= 1000000 && n % 1000000 == 0) said += " de";
    return said;
}

TEST(SpanishGrammarProperties, NumbersBeforeANounReadAsTheGenderedSpellOutRules) {
    std::vector<std::string> written, said;
    int i = 0;
    forTestIntegers(10000, [&](int64_t n) {
        const std::string digits = std::to_string(n);
        const std::string number = i++ % 2 == 0 || n < 1000 ? digits : grouped(digits, ".");
        written.push_back(number + " casas");
        said.push_back(beforeNoun(n, "%spellout-cardinal-feminine") + " casas");
        if (n % 7 == 0) {
            written.push_back(number + " coches");
            said.push_back(beforeNoun(n, "%spellout-cardinal-masculine") + " coches");
        }
        // A noun the grammar does not know takes the gender of its ending.
        if (n % 7 == 1) {
            written.push_back(number + " perritos");
            said.push_back(beforeNoun(n, "%spellout-cardinal-masculine") + " perritos");
        }
        if (n % 7 == 2) {
            written.push_back(number + " perritas");
            said.push_back(beforeNoun(n, "%spellout-cardinal-feminine") + " perritas");
        }
    });
    expectReadings("es", written, said);
}

// A day and a month without a year: as a date wherever no fraction is written that way, and
// after a weekday whatever its numbers.
TEST(SpanishGrammarProperties, DaysAndMonthsWithoutAYearReadAsDates) {
    const char* const months[] = {"enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
                                  "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};
    expectDaysAndMonthsReadAsDates("es", "martes", [&](const tool::SlashDate& date) {
        return spellOut(spanish(), "%spellout-numbering", date.dayNumber) + " de " + months[date.monthNumber - 1];
    });
}

// Shortened before a masculine noun as ICU's adjective ordinals are ("vigésimo primer",
// "decimotercer"), except that ICU's adjectives say "undécimo" and "duodécimo" where the
// ordinals of the grammar and of ICU's masculine say "decimoprimero" and "decimosegundo".
TEST(SpanishGrammarProperties, OrdinalsBeforeAMasculineNounReadAsTheAdjectiveSpellOutRules) {
    std::vector<std::string> written, said;
    for (int64_t n = 1; n <= 10000; n += kSweepStride) {
        written.push_back(std::to_string(n) + (n % 2 ? ".\u00BA" : "\u00BA") + " piso");
        std::string adjective = spellOut(spanish(), "%spellout-ordinal-masculine-adjective", n);
        if (n % 100 == 11 || n % 100 == 12) {
            adjective = spellOut(spanish(), "%spellout-ordinal-masculine", n);
            if (n % 100 == 11) adjective.pop_back(); // "decimoprimero" -> "decimoprimer"
        }
        said.push_back(adjective + " piso");
    }
    expectReadings("es", written, said);
}

TEST(SpanishGrammarProperties, YearsInDatesReadAsTheSpellOutYearRules) {
    std::vector<std::string> written, said;
    for (int64_t y = 1000; y <= 2099; ++y) {
        written.push_back("01/02/" + std::to_string(y));
        said.push_back("uno de febrero de " + spellOut(spanish(), "%spellout-numbering-year", y));
    }
    expectReadings("es", written, said);
}

TEST(SpanishGrammarProperties, RandomSentencesAreSaidWhole) {
    SentencePieces pieces{
        "es",
        Slot::esClassify,
        Slot::esVerbalize,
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
         "21 h",
         "14:30",
         "2:30 p. m.",
         "14:30:15",
         "5 de enero de 2024",
         "05/01/2024",
         "2024-01-05",
         "1.º",
         "1.ª",
         "3/4",
         "1/2",
         "912 345 678",
         "+34 912 345 678",
         "ana@ejemplo.es",
         "https://www.ejemplo.com/a_b",
         "21 casas",
         "1.500 personas",
         "1 millón",
         "el 3.º piso",
         "1/2 taza",
         "3/4 partes",
         "las 21",
         "15/4",
         "martes 7/4",
         "21 perritos",
         "¿5?",
         "«21 casas»"},
        {"42", "1.234", "3,14", "5€", "€5", "50%", "14:30", "05/01/2024", "2024-01-05", "3/4", "1.º", "ana@ejemplo.es", "912-345-678"},
        {"el", "precio", "era", "unos", "y", "de", "Tolvek", "año", "東京", "«hola»"}};
    expectRunsReadWholeOrAsWritten(pieces, 34, 80);
}

TEST(SpanishGrammarProperties, TextWithoutAnyFormComesBackByteForByte) {
    const std::vector<std::string> pool = {"a",  "Z", "palabra", " ",  "  ", "\t", "\n", ",", ".",  "¡",  "¿",
                                           "\"", "'", "(",       ")",  "-",  "%",  "/",  ":", "km", "de", "enero",
                                           "ñ",  "á", "東",      "°C", "—",  "«",  "»",  "€", "º",  "ª"};
    expectTextWithoutFormsUnchanged("es", pool, 18);
}

TEST(SpanishGrammarProperties, GrammarsRebuildByteForByte) {
    expectRebuiltByteForByte({Slot::esClassify, Slot::esVerbalize}, tool::spanishGrammar);
}

} // namespace
} // namespace textnorm
