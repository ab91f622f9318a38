#include "tests/speech/textnorm/LanguageChecks.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

void expectGerman(std::initializer_list<Reading> cases) { expectReadings("de", cases); }

TEST(GermanGrammar, Cardinals) {
    expectGerman({{"0", "null"},
                  {"1", "eins"},
                  {"17", "siebzehn"},
                  {"21", "einundzwanzig"},
                  {"101", "einhunderteins"},
                  {"1.000", "eintausend"},
                  {"1 000", "eintausend"},
                  {"1\u00A0000", "eintausend"},
                  {"1\u202F000", "eintausend"},
                  {"12345", "zwölftausenddreihundertfünfundvierzig"},
                  {"1.000.000", "eine Million"},
                  {"1 000 001", "eine Million eins"},
                  {"2.500.000.000", "zwei Milliarden fünfhundert Millionen"},
                  {"101.000.000", "einhunderteine Millionen"},
                  {"-5", "minus fünf"},
                  {"\u22127", "minus sieben"},
                  {"5 000 Leute", "fünftausend Leute"}});
}

// Five or more groups written with blanks lie beyond the range: kept whole, never read as a
// number and a telephone number or as two numbers.
TEST(GermanGrammar, GroupsBeyondTheRangeStayAsWritten) {
    expectGerman({{"Es sind 1 000 000 000 000 Sterne und 5 Monde.", "Es sind 1 000 000 000 000 Sterne und fünf Monde."},
                  {"12 345 678 901 234 und 5", "12 345 678 901 234 und fünf"},
                  {"(-1 000 000 000 000,5) und 5", "(-1 000 000 000 000,5) und fünf"},
                  {"5\u00A0000\u00A0000\u00A0000\u00A0000\u00A0000 und 5", "5 000 000 000 000 000 und fünf"},
                  {"999 999 999 999 und 5", "neunhundertneunundneunzig Milliarden neunhundertneunundneunzig Millionen "
                                            "neunhundertneunundneunzigtausendneunhundertneunundneunzig und fünf"}});
    EXPECT_EQ(normalised("1 000 000 000 000.", "de"), "1 000 000 000 000.");
    // Fewer groups with letters glued to the last one are kept whole too, as "1000abc" is.
    expectGerman({{"1 000abc und 5", "1 000abc und fünf"},
                  {"12\u00A0345xy und 5", "12 345xy und fünf"},
                  {"5 000km", "fünftausend Kilometer"},
                  {"5 000 €", "fünftausend Euro"},
                  {"Maßstab 1:25 000 und 5", "Maßstab 1:25 000 und fünf"},
                  {"um 1:25 Uhr", "um ein Uhr fünfundzwanzig"}});
}

// "1." is an ordinal before a word; the ending follows the word before it.
TEST(GermanGrammar, Ordinals) {
    expectGerman({{"Der 3. Platz", "Der dritte Platz"},
                  {"die 1. Klasse", "die erste Klasse"},
                  {"zum 3. Mal", "zum dritten Mal"},
                  {"beim 21. Versuch", "beim einundzwanzigsten Versuch"},
                  {"ihr 100. Geburtstag", "ihr einhundertste Geburtstag"},
                  {"1. Tag", "erste Tag"},
                  {"Er wurde 3.", "Er wurde drei."},
                  {"Er wurde 3. Dann", "Er wurde drei. Dann"},
                  {"der 3. große Sieg", "der dritte große Sieg"},
                  {"Das 5. Album", "Das fünfte Album"},
                  {"Er belegte den 2. Platz.", "Er belegte den zweiten Platz."},
                  {"3. Platz: Anna", "dritte Platz: Anna"},
                  {"1. FC Köln", "erste FC Köln"}});
}

// A number with a point before a word that begins a sentence (an article, a pronoun, a
// preposition, a name) ends that sentence: it is a number and the point stays. An ordinal needs
// what ordinals stand before: an adjective or a noun of its phrase, after an article any noun,
// without one the nouns ordinals count. An empty line ends a sentence whatever follows, and
// without an article or a preposition so does a line break ("am 3.⏎Mai" is a date a line cut).
TEST(GermanGrammar, ANumberThatEndsASentenceStaysANumber) {
    expectGerman({{"Es war im Jahr 2020. Danach wurde alles anders.", "Es war im Jahr zweitausendzwanzig. Danach wurde alles anders."},
                  {"Der Krieg endete 1945. Ohne 1 Cent in der Tasche kam er heim.",
                   "Der Krieg endete neunzehnhundertfünfundvierzig. Ohne einen Cent in der Tasche kam er heim."},
                  {"Line 5.\n\nNext line 6.", "Line fünf.\n\nNext line sechs."},
                  {"Der 3.\n\nPlatz", "Der drei.\n\nPlatz"},
                  {"Next line 6.\nWort für Wort.", "Next line sechs.\nWort für Wort."},
                  {"Er wurde 1.\nTag für Tag.", "Er wurde eins.\nTag für Tag."},
                  {"Er kam am 3.\nMai heim.", "Er kam am dritten\nMai heim."},
                  {"Er wurde 3. Anna wurde 4.", "Er wurde drei. Anna wurde vier."},
                  {"Sie zog 2019 um. Sie wohnt in Nummer 7. Die Miete ist hoch.",
                   "Sie zog zweitausendneunzehn um. Sie wohnt in Nummer sieben. Die Miete ist hoch."},
                  {"Wir kamen um 8. Im Saal war es kalt.", "Wir kamen um acht. Im Saal war es kalt."}});
}

// "1" before a noun takes the noun's gender: "ein" (masculine, neuter), "eine" (feminine); so do
// numbers ending in "ein" ("einhunderteine Stunden"). A genitive ending of the noun gives "eines".
TEST(GermanGrammar, OneTakesTheGenderOfTheNounAfterIt) {
    expectGerman({{"1 Million", "eine Million"},
                  {"1 Euro", "ein Euro"},
                  {"1/2 Stunde", "eine halbe Stunde"},
                  {"1 Stunde", "eine Stunde"},
                  {"1 Jahr", "ein Jahr"},
                  {"1 Tag", "ein Tag"},
                  {"1 Woche", "eine Woche"},
                  {"1 Milliarde", "eine Milliarde"},
                  {"1 Person", "eine Person"},
                  {"1 Kind", "ein Kind"},
                  {"101 Stunden", "einhunderteine Stunden"},
                  {"101 Tage", "einhundertein Tage"},
                  {"1001 Nacht", "eintausendeine Nacht"},
                  {"21 Stunden", "einundzwanzig Stunden"},
                  {"2 Millionen", "zwei Millionen"},
                  {"1985 Stunden", "eintausendneunhundertfünfundachtzig Stunden"},
                  {"1 Jahres", "eines Jahres"},
                  {"1/2 Tag", "ein halber Tag"},
                  {"1/2 Jahr", "ein halbes Jahr"},
                  {"1/4 Stunde", "eine Viertel Stunde"},
                  {"1 Mal", "ein Mal"},
                  {"1 Hündchen", "ein Hündchen"}});
}

// "1" before a noun is never the number on its own. A capitalised word the noun lists do not
// hold is taken as a noun: "1" takes the form most nouns take ("ein"), or the feminine's where
// the noun's ending tells it ("-ung", "-heit", ...), the neuter's after "-chen" and "-lein".
TEST(GermanGrammar, OneBeforeAnyNounIsNeverTheNumberOnItsOwn) {
    expectGerman({{"Er hat 1 Katze", "Er hat eine Katze"},
                  {"Ich esse 1 Banane.", "Ich esse eine Banane."},
                  {"Wir brauchen 1 Lösung.", "Wir brauchen eine Lösung."},
                  {"Es gab 1 Entscheidung", "Es gab eine Entscheidung"},
                  {"Es kam 1 Update", "Es kam ein Update"},
                  {"mit 1 Kätzchen", "mit einem Kätzchen"},
                  {"für 1 Entscheidung", "für eine Entscheidung"},
                  {"um 1 Uhr", "um ein Uhr"},
                  {"101 Dalmatiner", "einhundertein Dalmatiner"},
                  {"Es kostet 1 EUR", "Es kostet ein Euro"}});
}

// After a preposition that asks for one case, "1" before a noun, a unit or a currency takes it.
TEST(GermanGrammar, OneTakesTheCaseOfThePrepositionBeforeIt) {
    expectGerman({{"mit 1 Euro", "mit einem Euro"},
                  {"für 1 Euro", "für einen Euro"},
                  {"für 1 Jahr", "für ein Jahr"},
                  {"für 1 Stunde", "für eine Stunde"},
                  {"in 1 Stunde", "in einer Stunde"},
                  {"vor 1 Jahr", "vor einem Jahr"},
                  {"Seit 1 Woche", "Seit einer Woche"},
                  {"nach 1 Tag", "nach einem Tag"},
                  {"innerhalb 1 Jahres", "innerhalb eines Jahres"},
                  {"wegen 1 Woche", "wegen einer Woche"},
                  {"während 1 Stunde", "während einer Stunde"},
                  {"mit 1 €", "mit einem Euro"},
                  {"für 1 €", "für einen Euro"},
                  {"für 1 £", "für ein Pfund"},
                  {"für 1 kg", "für ein Kilogramm"},
                  {"mit 1 kg", "mit einem Kilogramm"},
                  {"in 1 h", "in einer Stunde"},
                  {"in 1/2 Stunde", "in einer halben Stunde"},
                  {"für 1/2 Tag", "für einen halben Tag"},
                  {"mit 5 Euro", "mit fünf Euro"},
                  {"mit 1", "mit eins"},
                  {"Ich komme in 1 Stunde zurück.", "Ich komme in einer Stunde zurück."}});
}

TEST(GermanGrammar, Decimals) {
    expectGerman({{"3,14", "drei Komma eins vier"},
                  {"-0,5", "minus null Komma fünf"},
                  {"1.234,56", "eintausendzweihundertvierunddreißig Komma fünf sechs"}});
}

TEST(GermanGrammar, Fractions) {
    expectGerman({{"1/2", "ein halb"},
                  {"3/2", "drei Halbe"},
                  {"3/4", "drei Viertel"},
                  {"1/3", "ein Drittel"},
                  {"7/20", "sieben Zwanzigstel"},
                  {"1/100", "ein Hundertstel"}});
}

TEST(GermanGrammar, Money) {
    expectGerman({{"5 €", "fünf Euro"},
                  {"5€", "fünf Euro"},
                  {"5,50 €", "fünf Euro fünfzig Cent"},
                  {"5,5 €", "fünf Euro fünfzig Cent"},
                  {"1,01 €", "ein Euro ein Cent"},
                  {"5,00 €", "fünf Euro"},
                  {"5,- €", "fünf Euro"},
                  {"0,50 €", "fünfzig Cent"},
                  {"€5", "fünf Euro"},
                  {"€ 5", "fünf Euro"},
                  {"1 €", "ein Euro"},
                  {"$5", "fünf Dollar"},
                  {"£5", "fünf Pfund"},
                  {"£2,50", "zwei Pfund fünfzig Pence"},
                  {"£1,01", "ein Pfund ein Penny"},
                  {"0,01 £", "ein Penny"},
                  {"1.234,56 €", "eintausendzweihundertvierunddreißig Euro sechsundfünfzig Cent"},
                  {"100 EUR", "einhundert Euro"}});
}

// Amounts as ICU writes them: a blank that breaks no line before the sign, a minus before a
// debit.
TEST(GermanGrammar, MoneyAsIcuWritesIt) {
    expectGerman({{"-1.234,56\u00A0€", "minus eintausendzweihundertvierunddreißig Euro sechsundfünfzig Cent"},
                  {"-5,00\u00A0$", "minus fünf Dollar"},
                  {"-1.234,56\u00A0CHF", "minus eintausendzweihundertvierunddreißig Franken sechsundfünfzig Rappen"},
                  {"\u22121 €", "minus ein Euro"},
                  {"-€5", "minus fünf Euro"},
                  {"-0,50\u00A0€", "minus fünfzig Cent"},
                  {"Saldo: -12,00\u00A0€.", "Saldo: minus zwölf Euro."},
                  {"5-10 €", "5-10 €"}});
}

TEST(GermanGrammar, Measures) {
    expectGerman({{"50 %", "fünfzig Prozent"},
                  {"50%", "fünfzig Prozent"},
                  {"5 kg", "fünf Kilogramm"},
                  {"1 kg", "ein Kilogramm"},
                  {"1 h", "eine Stunde"},
                  {"21 h", "einundzwanzig Stunden"},
                  {"2,5 km", "zwei Komma fünf Kilometer"},
                  {"-3 °C", "minus drei Grad Celsius"},
                  {"100 km/h", "einhundert Kilometer pro Stunde"},
                  {"3 m²", "drei Quadratmeter"},
                  {"6 ft", "sechs Fuß"},
                  {"12in", "zwölf Zoll"},
                  {"2 lb", "zwei Pfund"},
                  {"1 mi", "eine Meile"},
                  {"8 oz", "acht Unzen"},
                  {"98 °F", "achtundneunzig Grad Fahrenheit"},
                  {"16 GB", "sechzehn Gigabyte"},
                  {"Er kam um 5 in die Stadt", "Er kam um fünf in die Stadt"}});
}

// The twelve-hour clock is said on the 24-hour clock.
TEST(GermanGrammar, Times) {
    expectGerman({{"14:30", "vierzehn Uhr dreißig"},
                  {"14:30 Uhr", "vierzehn Uhr dreißig"},
                  {"14.30 Uhr", "vierzehn Uhr dreißig"},
                  {"14:00", "vierzehn Uhr"},
                  {"1:05", "ein Uhr fünf"},
                  {"0:01", "null Uhr eins"},
                  {"14:30:15", "vierzehn Uhr dreißig und fünfzehn Sekunden"},
                  {"14:30:01", "vierzehn Uhr dreißig und eine Sekunde"},
                  {"2:30 p. m.", "vierzehn Uhr dreißig."},
                  {"2:30 pm", "vierzehn Uhr dreißig"},
                  {"12:15 a. m.", "null Uhr fünfzehn."},
                  {"12:15 p. m.", "zwölf Uhr fünfzehn."},
                  {"ab 10:00 Uhr", "ab zehn Uhr"}});
}

// The point of "p. m." or "Jan." that also ends the text ends the reading's sentence: it stays
// once, before the closing quotes and brackets after it. Inside a sentence, and before another
// mark, the point is the abbreviation's alone.
TEST(GermanGrammar, AnAbbreviationsPointThatEndsTheTextStays) {
    expectGerman({{"Wir treffen uns um 2:30 p. m.", "Wir treffen uns um vierzehn Uhr dreißig."},
                  {"Wir treffen uns um 2:30 p. m. ", "Wir treffen uns um vierzehn Uhr dreißig."},
                  {"Wir treffen uns um 2:30 p. m.\n", "Wir treffen uns um vierzehn Uhr dreißig.\n"},
                  {"Er sagte: „Um 2:30 p. m.“", "Er sagte: „Um vierzehn Uhr dreißig.“"},
                  {"Er sagte: „Um 2:30 p. m.“ ", "Er sagte: „Um vierzehn Uhr dreißig.“"},
                  {"Er kommt (um 7:05 a. m.)", "Er kommt (um sieben Uhr fünf.)"},
                  {"Er kommt um 9:15 p.m.", "Er kommt um einundzwanzig Uhr fünfzehn."},
                  {"Er kommt um 9:15 P.M.", "Er kommt um einundzwanzig Uhr fünfzehn."},
                  {"Er kommt um 7:05 A.M.", "Er kommt um sieben Uhr fünf."},
                  {"Er kommt um 7:05 a.m.", "Er kommt um sieben Uhr fünf."},
                  {"Es war am 5. Jan.", "Es war am fünften Januar."},
                  {"Das war der 3. Sept.", "Das war der dritte September."},
                  {"Um 2:30 p. m. kam er.", "Um vierzehn Uhr dreißig kam er."},
                  {"Um 2:30 p. m. kam er", "Um vierzehn Uhr dreißig kam er"},
                  {"Um 2:30 p. m., dann kam er", "Um vierzehn Uhr dreißig, dann kam er"},
                  {"Um 2:30 a. m.? ", "Um zwei Uhr dreißig?"},
                  {"Um 2:30 p. m.!", "Um vierzehn Uhr dreißig!"},
                  {"Um 2:30 p. m.,", "Um vierzehn Uhr dreißig,"},
                  {"Um 14:30 Uhr.", "Um vierzehn Uhr dreißig."},
                  {"Um 2:30 pm.", "Um vierzehn Uhr dreißig."}});
}

TEST(GermanGrammar, Dates) {
    expectGerman({{"5. Januar 2024", "fünfter Januar zweitausendvierundzwanzig"},
                  {"5. Jan. 2024", "fünfter Januar zweitausendvierundzwanzig"},
                  {"05.01.2024", "fünfter Januar zweitausendvierundzwanzig"},
                  {"5.1.2024", "fünfter Januar zweitausendvierundzwanzig"},
                  {"2024-01-05", "fünfter Januar zweitausendvierundzwanzig"},
                  {"31. Dezember 1999", "einunddreißigster Dezember neunzehnhundertneunundneunzig"},
                  {"1. März", "erster März"},
                  {"Am 1. Mai 2024 um 14:30 Uhr", "Am ersten Mai zweitausendvierundzwanzig um vierzehn Uhr dreißig"},
                  {"Heute ist der 5. Januar.", "Heute ist der fünfte Januar."},
                  {"vom 03.10.1990", "vom dritten Oktober neunzehnhundertneunzig"}});
}

// A year on its own is said as a year where German says years by hundreds.
TEST(GermanGrammar, Years) {
    expectGerman({{"1985", "neunzehnhundertfünfundachtzig"},
                  {"Im Jahr 1985 kamen 3 Leute.", "Im Jahr neunzehnhundertfünfundachtzig kamen drei Leute."},
                  {"1100", "elfhundert"},
                  {"2024", "zweitausendvierundzwanzig"},
                  {"1.985", "eintausendneunhundertfünfundachtzig"}});
}

TEST(GermanGrammar, Telephone) {
    expectGerman({{"030 12345678", "null drei null, eins zwei drei vier fünf sechs sieben acht"},
                  {"030/1234567", "null drei null, eins zwei drei vier fünf sechs sieben"},
                  {"0151-23456789", "null eins fünf eins, zwei drei vier fünf sechs sieben acht neun"},
                  {"(030) 1234567", "null drei null, eins zwei drei vier fünf sechs sieben"},
                  {"+49 30 12345678", "plus vier neun, drei null, eins zwei drei vier fünf sechs sieben acht"},
                  {"+49 (0)30 1234567", "plus vier neun, null drei null, eins zwei drei vier fünf sechs sieben"},
                  {"Tel. 030/1234567", "Tel. null drei null, eins zwei drei vier fünf sechs sieben"}});
}

TEST(GermanGrammar, Electronic) {
    expectGerman({{"max.muster@example.com", "max Punkt muster at example Punkt com"},
                  {"info@firma-2.de", "info at firma Bindestrich zwei Punkt d e"},
                  {"https://www.example.com/a_b",
                   "h t t p s Doppelpunkt Schrägstrich Schrägstrich w w w Punkt example Punkt com Schrägstrich a Unterstrich b"},
                  {"www.example.de", "w w w Punkt example Punkt d e"},
                  {"Schreib an a@b.de.", "Schreib an a at b Punkt d e."}});
}

// Runs joined to letters, digits or joining marks are read whole or left as written.
TEST(GermanGrammar, NoHalfReadings) {
    for (const char* text : {"v1.2.3", "10-12", "A-5", "B52", "1.5", "3.14", "12,345,67", "5.5.5.5", "x5", "5x", "1:2:3:4", "+5",
                             "5+",     "#5",    "x=5", "5*",  "~5",  "5&",   "5_",        "@5",      "%5", "5°", "5§"})
        EXPECT_EQ(normalised(text, "de"), text);
    expectGerman({{"1.5.2024", "erster Mai zweitausendvierundzwanzig"}, {"5-mal", "5-mal"}, {"(5)", "(fünf)"}});
}

TEST(GermanGrammar, SentencesMixClassesWordsAndPunctuation) {
    expectGerman(
        {{"Ich habe 5,50 € für 2 Äpfel bezahlt.", "Ich habe fünf Euro fünfzig Cent für zwei Äpfel bezahlt."},
         {"Am 5. Januar 2024 um 9:05 Uhr war es -3 °C!",
          "Am fünften Januar zweitausendvierundzwanzig um neun Uhr fünf war es minus drei Grad Celsius!"},
         {"„Hallo“, sagte sie, 3/4 davon (50 %) ist weg?", "„Hallo“, sagte sie, drei Viertel davon (fünfzig Prozent) ist weg?"}});
}

TEST(GermanGrammar, TextWithoutAnyFormComesBackAsWritten) {
    for (const char* text : {"Hallo, Welt!  Keine Zahlen\thier.", "„Zitat“ – «Text» …", "z.B. usw.", "Straße 3b", "A320 und MP3"})
        EXPECT_EQ(normalised(text, "de"), text);
}

} // namespace
} // namespace textnorm
