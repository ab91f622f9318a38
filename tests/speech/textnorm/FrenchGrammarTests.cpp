#include "tests/speech/textnorm/LanguageChecks.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

void expectFrench(std::initializer_list<Reading> cases) { expectReadings("fr", cases); }

TEST(FrenchGrammar, Cardinals) {
    expectFrench({{"0", "zéro"},
                  {"21", "vingt et un"},
                  {"71", "soixante et onze"},
                  {"80", "quatre vingts"},
                  {"81", "quatre vingt un"},
                  {"99", "quatre vingt dix neuf"},
                  {"200", "deux cents"},
                  {"201", "deux cent un"},
                  {"80 000", "quatre vingt mille"},
                  {"1\u202F000", "mille"},
                  {"1.000.000", "un million"},
                  {"2.500.000.000", "deux milliards cinq cent millions"},
                  {"-5", "moins cinq"},
                  {"\u22127", "moins sept"}});
}

// Five or more groups written with blanks lie beyond the range: kept whole, never read as "un
// milliard" and a group left over.
TEST(FrenchGrammar, GroupsBeyondTheRangeStayAsWritten) {
    expectFrench({{"Il y a 1 000 000 000 000 étoiles et 5 lunes.", "Il y a 1 000 000 000 000 étoiles et cinq lunes."},
                  {"12\u202F345\u202F678\u202F901\u202F234 et 5", "12 345 678 901 234 et cinq"},
                  {"« 1 000 000 000 000 » et 5", "« 1 000 000 000 000 » et cinq"}});
}

// Fewer groups with letters glued to the last are no number either, as the same digits without
// blanks are not ("1000es"): kept whole, never "un 000es". A class that reads the whole run
// still reads it.
TEST(FrenchGrammar, GroupsGluedToLettersStayAsWritten) {
    expectFrench({{"les 1\u202F000es places et 5", "les 1 000es places et cinq"},
                  {"12 345abc et 5", "12 345abc et cinq"},
                  {"1 234 567xyz et 5", "1 234 567xyz et cinq"},
                  {"le 1\u202F000e jour", "le millième jour"},
                  {"1 000,5 et 5", "mille virgule cinq et cinq"},
                  {"5 000 000.", "cinq millions."},
                  {"20 000 personnes", "vingt mille personnes"},
                  {"carte au 1:25\u202F000 et 5", "carte au 1:25 000 et cinq"}});
}

// The written ending gives the gender of the first.
TEST(FrenchGrammar, Ordinals) {
    expectFrench({{"1er", "premier"},
                  {"1re", "première"},
                  {"1ère", "première"},
                  {"2e", "deuxième"},
                  {"2ème", "deuxième"},
                  {"5e", "cinquième"},
                  {"9e", "neuvième"},
                  {"21e", "vingt et unième"},
                  {"80e", "quatre vingtième"},
                  {"101e", "cent et unième"},
                  {"1000e", "millième"},
                  {"le 3e jour", "le troisième jour"},
                  {"1e", "1e"}});
}

// "un" before a feminine noun is "une", at the end of every number that ends in one but in the
// thousands: "vingt et un mille" counts "mille". Whole millions take "de", or "d'".
TEST(FrenchGrammar, NumbersTakeTheGenderOfTheNounAfterThem) {
    expectFrench({{"201 places", "deux cent une places"},
                  {"1 femme", "une femme"},
                  {"1 homme", "un homme"},
                  {"21 personnes", "vingt et une personnes"},
                  {"31 minutes", "trente et une minutes"},
                  {"41 pages", "quarante et une pages"},
                  {"61 places", "soixante et une places"},
                  {"71 pages", "soixante et onze pages"},
                  {"81 femmes", "quatre vingt une femmes"},
                  {"91 pages", "quatre vingt onze pages"},
                  {"101 nuits", "cent une nuits"},
                  {"1001 nuits", "mille une nuits"},
                  {"80 femmes", "quatre vingts femmes"},
                  {"200 places", "deux cents places"},
                  {"21 000 personnes", "vingt et un mille personnes"},
                  {"1 000 000 personnes", "un million de personnes"},
                  {"2 000 000 euros", "deux millions d'euros"},
                  {"3 000 000 habitants", "trois millions d'habitants"},
                  {"1 200 000 personnes", "un million deux cent mille personnes"},
                  {"21 jours", "vingt et un jours"},
                  {"à 21 heures", "à vingt et une heures"},
                  {"1 fois", "une fois"},
                  {"Il y a 1 semaine.", "Il y a une semaine."},
                  {"21 chatons", "vingt et un chatons"}});
}

// "1" before a noun is never the standalone word: the feminine nouns of the lists, now also
// "chance", "douzaine" and their like, and the words with a feminine ending take "une"; the
// others keep "un".
TEST(FrenchGrammar, OneBeforeAFeminineNounIsUne) {
    expectFrench({{"1 chance sur 3", "une chance sur trois"},
                  {"Les 21 participantes", "Les vingt et une participantes"},
                  {"1 aventure", "une aventure"},
                  {"31 promesses", "trente et une promesses"},
                  {"1 silence", "un silence"},
                  {"1 comité", "un comité"},
                  {"21 chances", "vingt et une chances"},
                  {"1 douzaine d'œufs", "une douzaine d'œufs"},
                  {"31 vaches", "trente et une vaches"},
                  {"1 fleur", "une fleur"},
                  {"1 occasion", "une occasion"},
                  {"81 banques", "quatre vingt une banques"},
                  {"41 souris", "quarante et une souris"},
                  {"1 fois par semaine", "une fois par semaine"},
                  {"“1 chance”", "“une chance”"},
                  {"1 chaton", "un chaton"}});
}

TEST(FrenchGrammar, FractionsBeforeANounTheyMeasure) {
    expectFrench({{"1/2 heure", "une demi heure"},
                  {"1/2 litre", "un demi litre"},
                  {"1/4 heure", "un quart d'heure"},
                  {"3/4 heure", "trois quarts d'heure"},
                  {"1/3 tasse", "un tiers de tasse"},
                  {"1/2 chaton", "un demi chaton"}});
}

// A number glued to "%" or "‰" is read whole.
TEST(FrenchGrammar, Percentages) {
    expectFrench({{"25%", "vingt cinq pour cent"},
                  {"2,5%", "deux virgule cinq pour cent"},
                  {"25 %", "vingt cinq pour cent"},
                  {"25\u202F%", "vingt cinq pour cent"},
                  {"-3%", "moins trois pour cent"},
                  {"100%", "cent pour cent"},
                  {"3‰", "trois pour mille"},
                  {"(25%)", "(vingt cinq pour cent)"},
                  {"Une hausse de 2,5%.", "Une hausse de deux virgule cinq pour cent."}});
}

TEST(FrenchGrammar, Decimals) {
    expectFrench({{"3,14", "trois virgule quatorze"}, {"3,05", "trois virgule zéro cinq"}, {"-0,5", "moins zéro virgule cinq"}});
}

TEST(FrenchGrammar, Fractions) {
    expectFrench({{"1/2", "un demi"},
                  {"3/2", "trois demis"},
                  {"1/3", "un tiers"},
                  {"2/3", "deux tiers"},
                  {"3/4", "trois quarts"},
                  {"5/8", "cinq huitièmes"},
                  {"1/100", "un centième"}});
}

TEST(FrenchGrammar, Dates) {
    expectFrench({{"5 janvier 2024", "cinq janvier deux mille vingt quatre"},
                  {"1er mai", "premier mai"},
                  {"1 mai", "premier mai"},
                  {"05/01/2024", "cinq janvier deux mille vingt quatre"},
                  {"2024-01-05", "cinq janvier deux mille vingt quatre"},
                  {"le 14 juillet 1789", "le quatorze juillet dix sept cent quatre vingt neuf"},
                  {"31 Décembre 1999", "trente et un décembre dix neuf cent quatre vingt dix neuf"},
                  {"le 1 févr. 2000.", "le premier février deux mille."},
                  {"le 14 juil. 1789 à Paris", "le quatorze juillet dix sept cent quatre vingt neuf à Paris"},
                  {"5 Déc. 2024", "cinq décembre deux mille vingt quatre"}});
}

// A day and a month without a year are a date where no fraction is written that way and after
// a weekday or a word of dates and deadlines.
TEST(FrenchGrammar, DaysAndMonthsWithoutAYearAreDates) {
    expectFrench({{"mardi 15/4", "mardi quinze avril"},
                  {"15/4", "quinze avril"},
                  {"le 14/07", "le quatorze juillet"},
                  {"Le mardi 7/4 à 14 h", "Le mardi sept avril à quatorze heures"},
                  {"avant le 7/4", "avant le sept avril"},
                  {"à partir du 1/3", "à partir du premier mars"},
                  {"du 7/4 au 9/4", "du sept avril au neuf avril"},
                  {"le lundi 4/11, et non le 5/11", "le lundi quatre novembre, et non le cinq novembre"},
                  {"Date limite : 7/4", "Date limite : sept avril"},
                  {"3/4", "trois quarts"},
                  {"1/4 de finale", "un quart de finale"},
                  {"les 3/4 de la population", "les trois quarts de la population"}});
}

// A time written with "h": the hours feminine, "00" minutes unsaid; a number of hours beyond a
// day's or with a decimal comma is said the same way.
TEST(FrenchGrammar, Times) {
    expectFrench({{"à 20 h 30", "à vingt heures trente"},
                  {"à 20h30", "à vingt heures trente"},
                  {"20H30", "vingt heures trente"},
                  {"08h05", "huit heures cinq"},
                  {"8 h", "huit heures"},
                  {"à 21 h", "à vingt et une heures"},
                  {"0 h 15", "zéro heure quinze"},
                  {"1 h", "une heure"},
                  {"13 h 01", "treize heures une"},
                  {"20 h 00", "vingt heures"},
                  {"1 h 30 min", "une heure trente minutes"},
                  {"de 9 h à 17 h.", "de neuf heures à dix sept heures."},
                  {"5 h du matin", "cinq heures du matin"},
                  {"48 h", "quarante huit heures"},
                  {"2,5 h", "deux virgule cinq heures"},
                  {"« 20 h 30 »", "« vingt heures trente »"}});
    // The clock as ICU writes it, with a colon: said as with "h"; with seconds the minutes are
    // counted.
    expectFrench({{"à 15:45", "à quinze heures quarante cinq"},
                  {"09:05", "neuf heures cinq"},
                  {"15:00", "quinze heures"},
                  {"0:30", "zéro heure trente"},
                  {"15:45:30", "quinze heures quarante cinq minutes trente secondes"},
                  {"1:01:01", "une heure une minute une seconde"},
                  {"15:45:00", "quinze heures quarante cinq"},
                  {"25:10", "25:10"},
                  {"15:7", "15:7"}});
}

// Ten digits from "0" in pairs, each pair said as a number ("00" zéro zéro, "05" zéro cinq).
TEST(FrenchGrammar, Telephone) {
    const char* const said = "zéro un, quarante deux, soixante huit, cinquante trois, zéro zéro";
    expectFrench({{"01 42 68 53 00", said},
                  {"01.42.68.53.00", said},
                  {"01-42-68-53-00", said},
                  {"0142685300", said},
                  {"06 12 34 56 78", "zéro six, douze, trente quatre, cinquante six, soixante dix huit"},
                  {"+33 1 42 68 53 00", "plus trente trois, un, quarante deux, soixante huit, cinquante trois, zéro zéro"},
                  {"+33 (0)1 42 68 53 00", "plus trente trois, un, quarante deux, soixante huit, cinquante trois, zéro zéro"},
                  {"Appelez le 09 80 71 21 05.", "Appelez le zéro neuf, quatre vingts, soixante et onze, vingt et un, zéro cinq."}});
}

TEST(FrenchGrammar, NoHalfReadings) {
    for (const char* text : {"v1.2.3", "10-12", "A-5", "1.5",  "3.14", "12,345,67", "5.5.5.5", "x5",  "5x",     "+5",       "5+",
                             "#5",     "x=5",   "5*",  "~5",   "5&",   "5_",        "@5",      "%5",  "5°",     "5§",       "5$",
                             "$5",     "5€",    "€5",  "25%x", "x25%", "20h30x",    "x20h30",  "h30", "24h/24", "20h30-21h"})
        EXPECT_EQ(normalised(text, "fr"), text);
    expectFrench({{"(5)", "(cinq)"}, {"« 5 »", "« cinq »"}, {"«5»", "«cinq»"}, {"¿5?", "¿cinq?"}, {"Il a 5 €.", "Il a cinq €."}});
}

TEST(FrenchGrammar, TextWithoutAnyFormComesBackAsWritten) {
    for (const char* text : {"Bonjour, le monde !  Pas de nombres\tici.", "« Texte » – “citation” …", "p. ex. etc.", "A320 et MP3"})
        EXPECT_EQ(normalised(text, "fr"), text);
}

} // namespace
} // namespace textnorm
