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
                  {"31 Décembre 1999", "trente et un décembre dix neuf cent quatre vingt dix neuf"}});
}

TEST(FrenchGrammar, NoHalfReadings) {
    for (const char* text :
         {"v1.2.3", "10-12", "A-5", "1.5", "3.14", "12,345,67", "5.5.5.5", "x5", "5x", "+5", "5+", "#5",   "x=5", "5*",
          "~5",     "5&",    "5_",  "@5",  "%5",   "5°",        "5§",      "5$", "$5", "5€", "€5", "25%x", "x25%"})
        EXPECT_EQ(normalised(text, "fr"), text);
    expectFrench({{"(5)", "(cinq)"}, {"« 5 »", "« cinq »"}, {"Il a 5 €.", "Il a cinq €."}});
}

TEST(FrenchGrammar, TextWithoutAnyFormComesBackAsWritten) {
    for (const char* text : {"Bonjour, le monde !  Pas de nombres\tici.", "« Texte » – “citation” …", "p. ex. etc.", "A320 et MP3"})
        EXPECT_EQ(normalised(text, "fr"), text);
}

} // namespace
} // namespace textnorm
