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
    for (const char* text : {"v1.2.3", "10-12", "A-5", "1.5", "3.14", "12,345,67", "5.5.5.5", "x5", "5x"})
        EXPECT_EQ(normalised(text, "fr"), text);
    expectFrench({{"(5)", "(cinq)"}, {"« 5 »", "« cinq »"}, {"Il a 5 €.", "Il a cinq €."}});
}

TEST(FrenchGrammar, TextWithoutAnyFormComesBackAsWritten) {
    for (const char* text : {"Bonjour, le monde !  Pas de nombres\tici.", "« Texte » – “citation” …", "p. ex. etc.", "A320 et MP3"})
        EXPECT_EQ(normalised(text, "fr"), text);
}

} // namespace
} // namespace textnorm
